/*
 * Checks the environment first, then a cache per origin, and asks the system only on a miss.
 */
#include "platform/proxy.h"

#include "platform/proxy_rules.h"

namespace qv {

std::string ProxyChoice::forUrl(const std::string& url, const std::string& scheme,
                                const std::string& host, long port) {
  if (proxyVariableSet(scheme)) return "";
  const std::string origin = scheme + "://" + host + ":" + std::to_string(port);
  MutexLock lk(mu_);
  auto it = known_.find(origin);
  // An empty answer is stored too, so direct origins are not asked about again.
  if (it == known_.end())
    it = known_.emplace(origin, systemProxyFor(url, scheme, host, port)).first;
  return it->second;
}

}  // namespace qv

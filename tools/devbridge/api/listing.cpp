// Listings: the manifest of a folder (every file under it, with digests)
// and the entries of one folder, of either box.
#include "devbridge/api/handlers.h"
#include "devbridge/api/params.h"
#include "devbridge/store/paths.h"

namespace devbridge {

namespace {

// Filled by position, so the order here must follow the fields of qv::Entry.
qv::Entry entryOf(const ListEntry& e) {
  return {e.name, e.path, e.dir, e.size, qv::formatRfc3339(e.mtime), e.sha256};
}

void listing(Exchange& x, Box box) {
  AccountState& a = x.account();
  if (x.req.hasParam("box")) {
    auto b = boxParam(x.req);
    if (!b) return sendError(x, 400, "box must be \"in\" or \"out\"");
    box = *b;
  }
  auto folder = folderParam(x.req.param("path"));
  if (!folder) return sendError(x, 400, folder.error().message());
  auto list = x.state.store->listFolder(a.id(), box, *folder);
  if (!list) return sendFailure(x, list.error());
  qv::ListingWriter ans("entries");
  for (const auto& e : *list) ans.add(entryOf(e));
  sendJsonText(x, 200, std::move(ans).finish());
}

}  // namespace

void handleManifest(Exchange& x) {
  AccountState& a = x.account();
  auto box = boxParam(x.req);
  if (!box) return sendError(x, 400, "box must be \"in\" or \"out\"");
  auto folder = folderParam(x.req.param("path"));
  if (!folder) return sendError(x, 400, folder.error().message());
  auto list = x.state.store->manifest(a.id(), *box, *folder);
  if (!list) return sendFailure(x, list.error());
  // Written entry by entry as the list is read: a box of a million files
  // would otherwise be held three times over (the list, the records, a
  // document of them) beside its text.
  qv::ListingWriter ans("files");
  for (auto& e : *list) {
    ans.add(entryOf(e));
    e = ListEntry{};
  }
  if (x.faults().take(fault::kHostileManifest, x.route)) {
    // The only way such names ever leave this server.
    for (const auto& name : hostileNames()) {
      ans.add(entryOf({name, name, false, 5, qv::SysTime(std::chrono::seconds(1700000000)),
                       qv::sha256Hex("evil\n")}));
    }
    x.faults().count(fault::kHostileManifest, x.route);
  }
  sendJsonText(x, 200, std::move(ans).finish());
}

void handleLs(Exchange& x) {
  listing(x, Box::out);
}

void handleSent(Exchange& x) {
  listing(x, Box::in);
}

}  // namespace devbridge

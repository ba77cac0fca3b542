#pragma once
// The local bridge's answer to each request of the bridge API: one handler
// per route, free functions over the Exchange (state.h, exchange.h), and
// the table that the server registers by route. Method and path come from
// the API's own route table (bridge/api/routes.h).
#include <array>

#include "devbridge/api/exchange.h"
#include "devbridge/http/server.h"

namespace devbridge {

using HandlerFn = void (*)(Exchange&);

struct Endpoint {
  Route route;
  HandlerFn handle;
  // The handler reads the body as it arrives (the uploads); every other
  // route gets it whole.
  bool streamsBody = false;
};

// account.cpp
void handleShare(Exchange& x);
void handleDone(Exchange& x);  // upload/done and download/done
void handleCli(Exchange& x);
void handleBuild(Exchange& x);
// plan.cpp
void handlePlan(Exchange& x);
// upload.cpp
void handleUploadBatch(Exchange& x);
void handleUploadInit(Exchange& x);
void handleUploadPart(Exchange& x);
void handleUploadComplete(Exchange& x);
// listing.cpp
void handleManifest(Exchange& x);
void handleLs(Exchange& x);
void handleSent(Exchange& x);
// download.cpp
void handleDownloadBatch(Exchange& x);
void handleDownload(Exchange& x);

inline constexpr auto kEndpoints = std::to_array<Endpoint>({
    {Route::Share, handleShare},
    {Route::Plan, handlePlan},
    {Route::UploadBatch, handleUploadBatch, true},
    {Route::UploadInit, handleUploadInit},
    {Route::UploadPart, handleUploadPart, true},
    {Route::UploadComplete, handleUploadComplete},
    {Route::UploadDone, handleDone},
    {Route::Manifest, handleManifest},
    {Route::DownloadBatch, handleDownloadBatch},
    {Route::Download, handleDownload},
    {Route::DownloadDone, handleDone},
    {Route::Ls, handleLs},
    {Route::Sent, handleSent},
    {Route::Cli, handleCli},
    {Route::Builds, handleBuild},
});

constexpr bool everyRouteOnce() {
  for (size_t i = 0; i < kEndpoints.size(); ++i)
    if (static_cast<size_t>(kEndpoints[i].route) != i) return false;
  return kEndpoints.size() == qv::api::kRoutes.size();
}
static_assert(everyRouteOnce(), "kEndpoints must answer every route, in the order of the enum");

// The HTTP layer's handler of an endpoint: the request's log record, the
// slow, status, cut and stall faults, the token, the passcode and the
// share's state (front.cpp), then the endpoint's own handler.
http::Handler endpointHandler(State& s, const Endpoint& e);

}  // namespace devbridge

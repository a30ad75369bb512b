// What a local page server checks of a request before trusting it to come from this computer's
// own browser: the peer's address and the host the client names.
#pragma once

#include <string>

#include "internal/platform/http/server.h"

namespace platform::http {

// The request's host text: the host and port of an absolute-form target's authority (any
// scheme), else the Host header.
std::string RequestHost(const ServerRequest& req);

// The peer is a loopback address (IPv4-mapped loopback included). The Host header is the
// client's word; only a loopback peer makes it mean anything.
bool FromLoopback(const ServerRequest& req);

// The Fetch Metadata resource-isolation rule: a browser request made by another site's page
// (Sec-Fetch-Site "cross-site", or "same-site", which another port of the same host is) passes
// only as a top-level GET navigation (Sec-Fetch-Mode "navigate", Sec-Fetch-Dest "document" or
// absent, as browsers before the destination header sent it), which the user starts by
// following a link; frames, embeds, scripts, images and fetches are refused. A request without
// Sec-Fetch-Site (another client, an older browser) passes.
bool FetchMetadataAllows(const ServerRequest& req);

}  // namespace platform::http

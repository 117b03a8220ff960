// The HTTP component in one include: the client (client.hpp), requests and replies
// (message.hpp), errors (error.hpp), addresses and encodings (url.hpp) and the Server-Sent Events
// parser (sse.hpp).
#pragma once

#include "base/http/client.hpp"
#include "base/http/error.hpp"
#include "base/http/message.hpp"
#include "base/http/sse.hpp"
#include "base/http/url.hpp"

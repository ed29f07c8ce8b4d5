#pragma once
// Alert events and the TLS client that carries them to the alert server, in one include: the
// packet codec (brelvan_event.h), PEM loading (tls_context.h) and the client (brelvan_client.h).

#include "report/brelvan_client.h"
#include "report/brelvan_event.h"
#include "report/tls_context.h"

// The client app's logic: settings and their secure store, the server
// catalog and the automatic server choice, the host channel client and the
// connection controller.
#pragma once

#include "client/client_catalog.h"
#include "client/client_controller.h"
#include "client/client_errors.h"
#include "client/client_native.h"
#include "client/client_server.h"
#include "client/client_settings.h"
#include "client/client_store.h"
#include "client/client_text.h"
#include "client/client_tunnel.h"

#pragma once

// Every public header of the library.

#include "client.hpp"
#include "context.hpp"
#include "core.hpp"
#include "core_listener.hpp"
#include "device.hpp"
#include "error.hpp"
#include "link.hpp"
#include "listener.hpp"
#include "main_loop.hpp"
#include "metadata.hpp"
#include "node.hpp"
#include "param_info.hpp"
#include "port.hpp"
#include "properties.hpp"
#include "proxy.hpp"
#include "registry.hpp"
#include "registry_listener.hpp"
#include "spa/dict.hpp"
#include "spa/pod.hpp"
#include "spa/pod_object.hpp"

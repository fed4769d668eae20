// vdbshade host: a stand-in for the renderer that loads node plug-ins and
// drives their nodes.
//
// It implements the renderer operations that plug-ins import (see
// renderer_api.h; renderer_operations.cpp is that whole boundary) and offers
// a C++ API to whoever plays the renderer: the vdbshade command and the
// tests. A plug-in never sees anything declared here; it only meets the C
// records and operations of renderer_api.h.
//
// The API by concern: log.h (messages and the fatal flag), memory_account.h
// (the blocks nodes take), universe.h (plug-ins, node types, nodes, their
// parameters and links, the lifecycle, and read access to a node).
#pragma once

#include "host_api.h"
#include "log.h"
#include "memory_account.h"
#include "universe.h"

#pragma once
// An open logon to the device's share, held by the worker until the logoff.

namespace morvex {

struct ShareSession {
};

}  // namespace morvex

#pragma once
// The FAQ's bridge operations, attached at start when the FAQ component loads.
#include "bridge/api.h"

namespace pennoak::bridge {

// Loads the FAQ component, sets it up with the application's name, version and folders,
// and adds its operations to `api` (an operation `api` already defines itself stays).
// Returns false, with nothing changed, when the component is missing or fails.
bool attach_faq(Api& api);
// Takes the initial FAQ into a new database; every failure is ignored (returns 0).
int seed_faq();

}  // namespace pennoak::bridge

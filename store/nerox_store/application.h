#pragma once

// The store's application object and its run.

#include <string>

namespace nerox_store {

// Runs the store as "org.nerox.store", taking the id over from a store that holds it, with the
// forced light scheme and `flag` handed to the activation. After an interrupt (SIGINT): an empty
// line, "Прервано пользователем", the starter's stop, exit status 1 (a nerox::Exit). When the
// application cannot be run, once more as "org.nerox.extra.store"; when that fails too, the
// loading screen and every store process of the user are ended, this one last.
void main(const std::string& flag);

} // namespace nerox_store

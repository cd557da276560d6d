#pragma once
// What the layers below expect from the cache: the model cache store, the site address kept
// under "domain", the address placeholder maps and the service-side flag.

namespace cache {

// Installs the hooks once at start-up (calling it again replaces them with the same ones).
void InstallHooks();

}  // namespace cache

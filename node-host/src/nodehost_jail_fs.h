#pragma once
// The bootstrap jail's own opens, bound as quelvo_native_fs_jail.

#include <node.h>

namespace quelvo::node_host {

// Registers the binding on `env`; it answers only on `isolate`.
void add_fs_jail_binding(node::Environment* env, v8::Isolate* isolate);

}  // namespace quelvo::node_host

// The runtime's own entry: arguments and environment as `node` takes them.
#include <node.h>

int main(int argc, char** argv) { return node::Start(argc, argv); }

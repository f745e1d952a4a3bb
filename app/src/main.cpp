// quelvo-app-ui: everything happens in the application library's run().
#include "lib/app.h"

int main(int argc, char** argv) { quelvo::app::run(argc, argv); }

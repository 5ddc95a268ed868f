#include "cmd/lumarest/entry.h"
#include "intern/platform/args.h"

int main(int argc, char** argv) { return lumarest::entry::Run(lumarest::platform::ProcessArgs(argc, argv)); }

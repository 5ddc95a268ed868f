#include "cmd/lumarest-ui/entry.h"
#include "intern/platform/args.h"

int main(int argc, char** argv) {
  std::vector<std::string> args{argc > 0 ? argv[0] : "lumarest-ui"};
  for (auto& a : lumarest::platform::ProcessArgs(argc, argv)) args.push_back(std::move(a));
  return lumarest::ui::Run(args);
}

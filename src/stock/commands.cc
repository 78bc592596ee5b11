#include "stock/commands.h"

#include "stock/sources.h"

namespace rb {

void RegisterStockCommands(CommandTable& table) {
  table.Bind("stock_sources", [](CommandContext&, const Args& args) -> Result<Json> {
    return StockSourcesJson(args.Text("kind"));
  });
}

}  // namespace rb

#include "stock/commands.h"

#include "stock/sources.h"

namespace rb {

void RegisterStockCommands(CommandTable& table) {
  table.Bind("stock_sources", [](CommandContext& context, const Args& args) -> Result<Json> {
    return StockSourcesJson(context.app->keys, args.Text("kind"));
  });
}

}  // namespace rb

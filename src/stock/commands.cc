/*
 * Connects the stock calls to the command table. Record readers check a request's shape by reading
 * it in full and discarding the result, so each handler that takes a request reads it again to
 * obtain the typed value before passing it on with the application context.
 */
#include "stock/commands.h"

#include "core/record_reader.h"
#include "stock/pick.h"
#include "stock/search.h"
#include "stock/sources.h"

namespace rb {

void RegisterStockCommands(CommandTable& table) {
  table.BindRecord("StockSearchRequest", [](const Json& value) -> Result<void> {
    TRY(Read<StockSearchRequest>(value));
    return Ok();
  });
  table.Bind("stock_sources", [](CommandContext& context, const Args& args) -> Result<Json> {
    return StockSourcesJson(context.app->keys, args.Text("kind"));
  });
  // This real reader takes the place of the shape-only check that the start-up wiring keeps for
  // this record.
  table.BindRecord("StockPickRequest", [](const Json& value) -> Result<void> {
    TRY(Read<StockPickRequest>(value));
    return Ok();
  });
  table.Bind("stock_pick", [](CommandContext& context, const Args& args) -> Result<Json> {
    const StockPickRequest request = TRY(Read<StockPickRequest>(args.Value("req")));
    return stock_pick(*context.app, request);
  });
  table.Bind("stock_search", [](CommandContext& context, const Args& args) -> Result<Json> {
    const StockSearchRequest request = TRY(Read<StockSearchRequest>(args.Value("req")));
    return stock_search(*context.app, request);
  });
}

}  // namespace rb

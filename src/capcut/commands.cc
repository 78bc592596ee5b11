#include "capcut/commands.h"

#include "capcut/capcut.h"
#include "core/pool.h"

namespace rb {

void RegisterCapcutCommands(CommandTable& table) {
  table.BindRecordReader("CapCutExportRequest", ReadsRecord<CapCutExportRequest>());
  table.Bind("capcut_status", [](CommandContext&, const Args&) -> Result<Json> {
    return RunBlocking<Json>([] { return Result<Json>(CapCutStatusJson()); });
  });
  // The request has been read and checked by the argument reader; there is
  // nowhere to export it to.
  table.Bind("capcut_export", [](CommandContext&, const Args&) -> Result<Json> {
    return Fail(kCapCutMissing);
  });
}

}  // namespace rb

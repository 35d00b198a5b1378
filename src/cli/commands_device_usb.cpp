// `device usb`: the devices on the USB link, and their registration.
#include <set>

#include "base/strings.h"
#include "cli/commands.h"
#include "cli/errors.h"
#include "cli/options.h"
#include "cli/store_util.h"

namespace vellumar::cli {

base::Error cmdDeviceUSB(const Args& argsIn) {
  Args args = argsIn;
  if (!args.empty() && args[0] == "list") args.erase(args.begin());
  FlagSet fs("devices usb");
  std::string* engine = fs.String("engine", "", "engine base URL");
  bool* addAll = fs.Bool("add-all", false, "register all connected USB devices into account");
  TRY(parseFlags(fs, args));
  Client c = commandClient(*engine);
  std::string probeRaw = TRY(call(c, "GET", "/api/local/idevices"));
  if (!*addAll) return printData(probeRaw);
  json::Value probe = TRY(dataValue(probeRaw));
  const json::Value* devices = probe.find("devices");
  if (devices && !devices->isArray() && !devices->isNull()) return base::Error::New("probe: devices is not a list");
  std::set<std::string> known;
  for (const auto& d : listOf(TRY(call(c, "GET", "/api/account/devices")))) {
    std::string udid = textOf(d, "udid");
    if (!udid.empty()) known.insert(normUDIDKey(udid));
  }
  json::Array added, skipped;
  if (devices && devices->isArray()) {
    for (const auto& d : *devices->asArray()) {
      std::string udid = textOf(d, "udid");
      std::string key = normUDIDKey(udid);
      if (key.empty()) continue;
      if (known.count(key)) {
        skipped.emplace_back(udid);
        continue;
      }
      json::Object body;
      body["name"] = base::FirstNonEmpty({textOf(d, "name"), textOf(d, "product_type"), "USB Device"});
      body["udid"] = udid;
      auto r = c.Do("POST", "/api/account/devices", json::Value(std::move(body)));
      if (!r.ok()) {
        if (!isConflictErr(r.error())) return classifyRemote(r.error());
        skipped.emplace_back(udid);
        continue;
      }
      added.push_back(dataValue(*r).value_or(json::Value()));
      known.insert(key);
    }
  }
  printMembers({{"probe", probe}, {"added", json::Value(std::move(added))}, {"skipped", json::Value(std::move(skipped))}});
  return {};
}

}  // namespace vellumar::cli

// What the engine calls for USB devices: Probe (which devices are attached
// and whether the host can talk to them) and InstallIPA (a stored package
// onto one device). Both take the native road first (multiplexer, lockdown,
// file service, installation proxy) and fall back to the external
// idevice_id / ideviceinfo / ideviceinstaller tools, always run with an
// argument vector, never through a shell. Neither keeps anything between
// calls; any number may run at once.
#pragma once

#include <string>
#include <vector>

#include "json/record.h"
#include "usb/afc.h"
#include "usb/lockdown.h"
#include "usb/usbmux.h"

namespace vellumar::usb {

struct ProbeResult {
  std::vector<Device> Devices;
  bool USBReady = false;
  std::string Transport = "unavailable";
  bool Libimobiledevice = false;
  std::string Hint;
  int64_t Count = 0;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{Field("devices", &ProbeResult::Devices), Field("usb_ready", &ProbeResult::USBReady),
                      Field("transport", &ProbeResult::Transport),
                      Field("libimobiledevice", &ProbeResult::Libimobiledevice),
                      Field("hint", &ProbeResult::Hint, OmitEmpty), Field("count", &ProbeResult::Count)};
  }
};
VELLUMAR_JSON_DECLARE(ProbeResult);

struct InstallResult {
  bool OK = false;
  std::string UDID;
  std::string Transport;
  std::string Tool;
  std::string Output;
  std::string Error;
  std::string Hint;
};

// The user's next step for a probe without devices: the ready text when
// the host side answered, else the missing text.
std::string OSHint(std::string_view platform, bool ready);
// The hint for a failed installation (empty platform: the running one;
// no error: empty).
std::string InstallErrorHint(std::string_view platform, const base::Error& err);

// The name a package gets in the staging folder.
std::string stagedName(std::string_view localPath);

// Runs a program with its arguments (no shell), standard output (and
// standard error when both is set) captured; the context's end kills it.
// A non-zero exit is an error whose text carries the status.
base::Result<std::string> runProgram(const base::Context& ctx, const std::string& path,
                                     const std::vector<std::string>& args, bool withStderr);
// The first executable of that name on PATH. On Windows PATH's folders
// are separated by ";" (a folder may be quoted, and then hold ";"), empty
// entries are skipped (never the working folder), and a name without an
// extension is tried with each of PATHEXT's that Windows starts itself
// (.exe, .com): a batch file would hand its arguments to cmd, which reads
// & | < > in a file name as commands of its own.
base::Result<std::string> searchPath(const std::string& tool);

}  // namespace vellumar::usb

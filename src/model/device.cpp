#include "model/device.h"

namespace vellumar::model {

VELLUMAR_JSON_DEFINE(PushDevice)
VELLUMAR_JSON_DEFINE(PushChannel)
VELLUMAR_JSON_DEFINE(PushRecord)
VELLUMAR_JSON_DEFINE(UDIDSession)
VELLUMAR_JSON_DEFINE(FileRecord)

std::string DefaultFileName(const FileRecord& f) { return f.ID + "_" + f.Name; }

}  // namespace vellumar::model

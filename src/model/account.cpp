/*
 * Supplies the VELLUMAR_JSON_DEFINE counterpart for each record declared in account.h.
 */
#include "model/account.h"

namespace vellumar::model {

VELLUMAR_JSON_DEFINE(Account)
VELLUMAR_JSON_DEFINE(AccountSecret)
VELLUMAR_JSON_DEFINE(Team)
VELLUMAR_JSON_DEFINE(Settings)

}  // namespace vellumar::model

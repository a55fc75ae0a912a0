/*
 * Holds the single definitions behind the NAT errors that callers compare.
 */
#include "usecase/nat/errors.h"

namespace usecase::nat {

const base::Error ErrRuleNotFound("repository: not found");
const base::Error ErrVersionMismatch("nat rule version mismatch");

}  // namespace usecase::nat

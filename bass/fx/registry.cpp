#include "effect.h"

namespace fx {

std::unique_ptr<Effect> MakeEffect(unsigned /*type*/) {
    return nullptr;
}

} // namespace fx

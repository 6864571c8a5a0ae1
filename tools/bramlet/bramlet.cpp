// bramlet: the entity preprocessor for text without two-byte characters;
// only entities are rewritten, every other byte is copied.

#include "lib/entity/entity_engine.h"

namespace {

constexpr preprocessors::Variant variant = {"bramlet", "bramlet (morvish ver. 4.8.4)", {}};

}  // namespace

int main() { return preprocessors::run_entity_engine(variant); }

#pragma once

// translatable() lives with the model's basics, so that core marks its sentences too; the
// application's code without Qt includes it from here.
#include "core/model/Translatable.h"

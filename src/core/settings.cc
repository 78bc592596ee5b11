// Placeholder until the settings module lands.
#include "core/settings.h"

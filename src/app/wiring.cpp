#include "app/wiring.h"

void app_wire_hooks() {}

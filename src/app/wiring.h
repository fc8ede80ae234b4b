// Connects the hooks through which lower subsystems reach higher ones.
#pragma once

// Sets every hook; called once at start, before any object is built.
void app_wire_hooks();

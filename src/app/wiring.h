// The daemon's operation tables: how the lower parts reach the higher ones.
#pragma once

struct upcall_ops;
struct session_ops;

// The daemon's tables (model/ops.h), constant for the life of the process.
extern const upcall_ops app_upcalls;
extern const session_ops app_sessions;

// Puts the daemon's tables in force; called once at start, before any
// object is built (app_init), and by every test that runs the daemon's
// parts together.
void app_wire();

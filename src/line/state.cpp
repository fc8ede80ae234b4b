#include "line/state.h"

#include "model/line.h"
#include "ui/ccp.h"

constinit const line_state_handle_t *line_state_handle = &default_line_state_handle;
constinit line_state_changed_fn line_state_changed_hook = line_send_state;

const line_state_handle_t *line_state_handle_for_mode(int mode) {
    switch (mode) {
    case 1:
        return &mode1_line_state_handle;
    case 2:
        return &mode2_line_state_handle;
    case 3:
        return &mode3_line_state_handle;
    case 4:
        return &mode4_line_state_handle;
    case 5:
        return &mode5_line_state_handle;
    default:
        return &default_line_state_handle;
    }
}

void line_state_select(int mode) {
    line_state_handle = line_state_handle_for_mode(mode);
}

void line_state_changed(line *l, int) {
    if (line_state_changed_hook != nullptr) (void)line_state_changed_hook(l);
}

int line_state_post(line *l, int event) {
    if (l == nullptr) return 0;
    (void)state_proc_event(line_state_handle, event, &l->state, l);
    return 0;
}

void line_state_install() {
    line_change_state_hook = line_state_post;
}

int line_hook_on_timer(void *l) {
    return line_state_post(static_cast<line *>(l), LUE_HOOK_ON);
}

int line_hook_off_timer(void *l) {
    return line_state_post(static_cast<line *>(l), LUE_HOOK_OFF);
}

int line_hook_flash_timer(void *l) {
    return line_state_post(static_cast<line *>(l), LUE_HOOK_FLASH);
}

int line_ct_waiting_timeout(void *l) {
    return line_state_post(static_cast<line *>(l), LNE_CT_WT_TIMEOUT);
}

int line_call_end_timeout_timer(void *l) {
    return line_state_post(static_cast<line *>(l), LNE_LOCAL_TIMEOUT);
}

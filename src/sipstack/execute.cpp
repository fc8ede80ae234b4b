#include "sipstack/execute.h"

#include <array>
#include <cstddef>
#include <vector>

#include <ctime>
#include <sys/time.h>

#include <osip2/osip.h>

#include "runtime/log.h"

namespace {

// Events a transaction queued for itself while its machine ran, oldest
// first: whether each was queued while a received message's event was
// handled. A handler queues one or two; those beyond the first few are
// taken as not caused by the network (their lines are always written).
class queued_causes {
  public:
    void push(bool received) {
        if (count_ < causes_.size() && beyond_ == 0)
            causes_[(head_ + count_++) % causes_.size()] = received;
        else
            ++beyond_;
    }
    bool pop() {
        if (count_ == 0) {
            if (beyond_ > 0) --beyond_;
            return false;
        }
        const bool received = causes_[head_];
        head_ = (head_ + 1) % causes_.size();
        --count_;
        return received;
    }

  private:
    std::array<bool, 16> causes_{};
    size_t head_ = 0;
    size_t count_ = 0;
    size_t beyond_ = 0;
};

int queued(const osip_transaction_t *tr) {
    return osip_list_size(&tr->transactionff->queue);
}

// Runs the events of tr until none is queued. Those queued before this
// pass came from the transport (received messages, known by their type),
// a timer or a handler of an earlier turn; those queued during it inherit
// the cause of the event whose handling queued them.
void execute_transaction(osip_transaction_t *tr) {
    if (!tr->transactionff) return;
    int earlier = queued(tr);
    queued_causes later;
    while (auto *evt = static_cast<osip_event_t *>(osip_fifo_tryget(tr->transactionff))) {
        bool received = EVT_IS_INCOMINGMSG(evt);
        if (earlier > 0)
            --earlier;
        else if (later.pop())
            received = true;
        const int before = queued(tr);
        {
            const log_received_scope scope(received);
            (void)osip_transaction_execute(tr, evt); // frees the event
        }
        for (int n = queued(tr); n > before; --n)
            later.push(received);
    }
}

// The transactions of one machine. A handler may add transactions to the
// list (or take them out) while it runs: the pass goes over the ones there
// were when it began, as the library's own step does.
void execute_machine(osip_list_t *transactions) {
    const int size = osip_list_size(transactions);
    if (size <= 0) return;
    std::vector<osip_transaction_t *> pass;
    pass.reserve(static_cast<size_t>(size));
    osip_list_iterator_t it;
    for (auto *tr = static_cast<osip_transaction_t *>(osip_list_get_first(transactions, &it));
         osip_list_iterator_has_elem(it);
         tr = static_cast<osip_transaction_t *>(osip_list_get_next(&it)))
        pass.push_back(tr);
    for (osip_transaction_t *tr : pass)
        execute_transaction(tr);
}

} // namespace

void osip_execute_machines(osip_t *o) {
    if (!o) return;
    execute_machine(&o->osip_ict_transactions);
    execute_machine(&o->osip_nict_transactions);
    execute_machine(&o->osip_ist_transactions);
    execute_machine(&o->osip_nist_transactions);
}

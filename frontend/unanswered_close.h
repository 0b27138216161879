#pragma once
// A close request that gets no answer: the page is hung and never hears of
// it, or the backend its quit dialog asks is hung. TOVO then offers to quit
// anyway (after a stop signal it simply quits): the backend's own stop keeps
// the unsaved changes in its working copy, and a backend that has not stopped
// within a minute is killed. Main thread only.
#include "frontend/project_state.h"

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

// How long a close request may go unanswered (the page shows its quit dialog,
// or lets the close go ahead) before TOVO looks why; counted from the first
// request, however many follow. The backend is asked at the request itself
// (it answers within project_state_timeout), so the offer to quit anyway
// shows within 5 s of the request.
inline constexpr std::chrono::milliseconds close_answer_timeout{3500};
// How long a close that a stop signal asked for waits for an answer (the user
// at the quit dialog) before TOVO quits without one.
inline constexpr std::chrono::milliseconds stop_signal_grace{10000};

// Asks the backend's project status route on a thread of its own (a hung
// backend costs that thread project_state_timeout, not the window) and hands
// the answer to `done` on the main loop, unless `owner` has gone by then.
void ask_backend_project_state_later(std::weak_ptr<void> owner,
                                     std::function<void(backend_project_state)> done);

// Shows, over `parent`, the offer to quit although nobody answers the close:
// `why` (a sentence) and what quitting then keeps; the alert is logged.
// `answered` gets true for "Quit anyway" (or Ctrl+Q), false for "Wait" or a
// closed dialog, which destroys itself once answered.
GtkWidget *offer_to_quit_anyway(GtkWindow *parent, const std::string &why,
                                std::function<void(bool quit)> answered);

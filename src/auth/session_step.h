// A command that works under the session lock, cut in two at the wait for the lock, so that
// whoever runs it chooses how the wait is spent: a caller that may block waits on its own
// thread (run_session_step); the command dispatcher waits without a thread and runs the part
// under the lock on the blocking pool (run_session_step_async), so that a command stuck behind
// another's lock, vault wait or platform exchange holds no worker.
//
// Making a step does everything the command does before it waits (the caller check, reading
// or advancing the generation); the step either answers at once or carries the rest.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "auth/auth_service.h"

namespace zel::auth {

template <class Answer>
struct SessionStep {
  using AnswerType = Answer;

  // Answered before the lock was needed; `locked` is then empty.
  std::optional<Answer> answer;
  std::shared_ptr<AuthService> service;
  // The rest of the command, run while the session lock is held.
  std::move_only_function<Answer(AuthState&, std::stop_token)> locked;
  // The answer when the wait for the lock is given up (a stop request).
  std::optional<Answer> abandoned;

  static SessionStep answered(Answer value) {
    SessionStep step;
    step.answer = std::move(value);
    return step;
  }
};

// Waits for the lock on this thread and runs the rest there; the rest is let go before the
// answer is returned.
template <class Answer>
Answer run_session_step(SessionStep<Answer> step, std::stop_token stop = {}) {
  if (step.answer) return std::move(*step.answer);
  std::optional<Answer> answer;
  {
    auto hold = step.service->lock_state(stop);
    if (!hold) return std::move(*step.abandoned);
    answer.emplace(step.locked(**hold, std::move(stop)));
    step.locked = nullptr;
  }
  return std::move(*answer);
}

// Joins the line for the lock and returns at once. Once the lock is granted, `post` gets the
// rest as a job to run where it may block; `send` gets the answer, after the lock was released
// and the rest, with what it holds (a sign-in's password), was let go: whoever receives the
// answer finds the secret wiped already. Nobody stops the job: the dispatcher never abandons a
// call.
template <class Answer, class Post, class Send>
void run_session_step_async(SessionStep<Answer> step, Post post, Send send) {
  if (step.answer) {
    send(std::move(*step.answer));
    return;
  }
  auto service = step.service;
  service->lock_state_then([post = std::move(post), locked = std::move(step.locked),
                            send = std::move(send)](AuthStateHold hold) mutable {
    post([hold = std::move(hold), locked = std::move(locked), send = std::move(send)]() mutable {
      Answer answer = locked(*hold, {});
      locked = nullptr;
      { const AuthStateHold released = std::move(hold); }
      send(std::move(answer));
    });
  });
}

}  // namespace zel::auth

/*
 * Holds a per-thread pointer to the current session facts; nested scopes restore the outer one,
 * and the facts must outlive their scope.
 */
#include "permissions/request_facts.hpp"

namespace vorandel::api {
namespace {

thread_local const SessionFacts* tl_session_facts = nullptr;

}  // namespace

SessionFactsScope::SessionFactsScope(const SessionFacts& facts) : outer_(tl_session_facts) {
    tl_session_facts = &facts;
}

SessionFactsScope::~SessionFactsScope() { tl_session_facts = outer_; }

const SessionFacts* current_session_facts() { return tl_session_facts; }

}  // namespace vorandel::api

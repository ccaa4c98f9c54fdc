#pragma once
// The session library: discovery of the assistants' sessions and the recoverable store.
#include "quarantine/errors.hpp"
#include "quarantine/session.hpp"

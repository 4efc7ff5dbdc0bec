// Between the portable state of forms and the toolkit that shows it.
#pragma once

#include <memory>

#include "platform/ui/Forms.h"

// Both return null when no display is open: the object then only keeps its state.
std::unique_ptr<TPeer> CreateFormPeer(TForm& Form);
std::unique_ptr<TPeer> CreateControlPeer(TForm& Form, TControl& Control);

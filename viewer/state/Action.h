#pragma once

namespace kesh {

class AppState;

// A change of the AppState: a small command that carries plain values and applies itself to
// whatever state is current when its turn comes. Posted as a unique pointer through
// EventSink::ActionProduced, applied once by the state controller on its thread, in the
// order of posting, and deleted right after. Actions refer to no view, panel or sub-state,
// and write a sub-state only through CopyOnWrite.
class Action {
public:
    virtual ~Action() = default;

    // True when the action took effect; false when it was refused or found nothing to act on.
    virtual bool Do(AppState& state) = 0;
};

// An action that can be reversed. There is no undo history: Undo and Redo are reached only
// through Do, and Undo is kept consistent with Redo for the day there is one.
class UndoAction : public Action {
public:
    // Redoes the change; true.
    bool Do(AppState& state) override {
        Redo(state);
        return true;
    }
    virtual void Undo(AppState& state) = 0;
    virtual void Redo(AppState& state) = 0;
};

}  // namespace kesh

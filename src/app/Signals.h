#pragma once

class TMainForm;

// Makes SIGTERM and SIGINT close the window the normal way (its close handler runs) from the event
// loop, after one attempt to save whatever it gives. Call once, after the window exists; the
// window must outlive the event loop.
void CloseOnTerminationSignals(TMainForm* window);

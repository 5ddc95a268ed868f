#pragma once
// The record kinds both programs carry in requests. Each program calls RegisterTypes once at
// start, before anything can reach a pipe.

namespace lumarest::rpcclient {

void RegisterTypes();

}  // namespace lumarest::rpcclient

// createHandOver(objects, pipeName), Windows: what spawnPeer uses to put the
// set's six handles into the peer once it runs (platform/win/hand_over.h).
//
//   const handOver = createHandOver(objects, name);  // before the spawn
//   handOver.send(child.pid)   // a Promise: true once the child has its
//                              // values, false if it exited without asking
//   handOver.close()           // ends a send still waiting; idempotent
//
// Collecting the object closes it as well.
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "extras/extras.h"
#include "napi/errors.h"
#include "platform/win/hand_over.h"

namespace qhb::extras {

namespace {

struct HandOverState {
  platform::HandOver handOver;
  std::thread thread;

  // Runs on the JavaScript thread (close, or the finalizer). The thread
  // touches nothing of this state after Serve returns.
  void Close() {
    handOver.Cancel();
    if (thread.joinable()) thread.join();
    handOver.Release();
  }
  ~HandOverState() { Close(); }
};

HandOverState* StateOf(const Napi::CallbackInfo& info) {
  void* data = nullptr;
  if (!info.This().IsObject() || napi_unwrap(info.Env(), info.This(), &data) != napi_ok || data == nullptr) {
    throw ArgTypeError(info.Env(), "send and close must be called on what createHandOver made");
  }
  return static_cast<HandOverState*>(data);
}

Napi::Value Send(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  HandOverState* state = StateOf(info);
  if (info.Length() < 1 || !info[0].IsNumber()) throw ArgTypeError(env, "send requires a process id");
  if (state->thread.joinable()) throw StateError(env, "send was called already");
  if (state->handOver.Released()) throw StateError(env, "the hand-over is closed");
  const DWORD pid = info[0].As<Napi::Number>().Uint32Value();
  // Settled on the JavaScript thread by the one call the hand-over thread
  // makes; freed with that call, also when the host drops it at teardown.
  auto deferred = std::make_shared<Napi::Promise::Deferred>(env);
  Napi::ThreadSafeFunction settle = Napi::ThreadSafeFunction::New(
      env, Napi::Function::New(env, [](const Napi::CallbackInfo&) {}), "quorvelle-hot-bridge-hand-over", 0, 1);
  // A child that never reads its handles must not keep the host alive.
  settle.Unref(env);
  platform::HandOver* handOver = &state->handOver;
  try {
    // Runs on the hand-over thread.
    state->thread = std::thread([handOver, settle, deferred, pid]() mutable {
      const DWORD code = handOver->Serve(pid);
      settle.BlockingCall([deferred, code](Napi::Env env, Napi::Function) {
        if (code == ERROR_SUCCESS || code == platform::HandOver::kChildExited) {
          deferred->Resolve(Napi::Boolean::New(env, code == ERROR_SUCCESS));
        } else {
          deferred->Reject(
              SystemError(env, "spawnPeer: handing the handles over failed", SystemCode{"win32", code}).Value());
        }
      });
      settle.Release();
    });
  } catch (const std::system_error&) {
    settle.Release();
    throw SystemError(env, "spawnPeer: the hand-over thread could not be started");
  }
  return deferred->Promise();
}

void Close(const Napi::CallbackInfo& info) { StateOf(info)->Close(); }

Napi::Value CreateHandOver(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  HANDLE handles[platform::HandOver::kHandleCount];
  if (info.Length() < 2 || !info[1].IsString()) {
    throw ArgTypeError(env, "createHandOver requires the objects and a pipe name");
  }
  SetHandles(env, info[0], handles);
  const std::u16string name = info[1].As<Napi::String>().Utf16Value();
  auto state = std::make_unique<HandOverState>();
  const DWORD code = state->handOver.Open(reinterpret_cast<const wchar_t*>(name.c_str()), handles);
  if (code != ERROR_SUCCESS) {
    throw SystemError(env, "spawnPeer: the hand-over could not be prepared", SystemCode{"win32", code});
  }
  Napi::Object object = Napi::Object::New(env);
  object.DefineProperties({
      Napi::PropertyDescriptor::Function(env, object, "send", Send),
      Napi::PropertyDescriptor::Function(env, object, "close", Close),
  });
  // node-addon-api wraps only ObjectWrap classes; this object is plain.
  ThrowIfFailed(
      env, napi_wrap(
               env, object, state.get(), [](napi_env, void* data, void*) { delete static_cast<HandOverState*>(data); },
               nullptr, nullptr));
  state.release();
  return object;
}

}  // namespace

void RegisterHandOver(Napi::Env env, Napi::Object exports) {
  exports.Set("createHandOver", Napi::Function::New(env, CreateHandOver, "createHandOver"));
}

}  // namespace qhb::extras

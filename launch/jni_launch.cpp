#include "launch/jni_launch.h"

#include <dlfcn.h>
#include <jni.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <span>
#include <thread>

#include "common/helpers.h"
#include "common/log.h"
#include "common/threads.h"
#include "launch/jvm_library.h"
#include "launch/stage_loader_classes.h"
#include "platform/bundle.h"
#include "platform/run_loop.h"

namespace qv {

std::string BuildClassPathOption(const std::vector<std::string>& entries) {
  std::string option;
  for (size_t i = 0; i < entries.size(); ++i) {
    option += i == 0 ? "-Djava.class.path=" : ":";
    option += entries[i];
  }
  return option;
}

// ---------------------------------------------------------------- Launch

namespace {

using CreateJavaVMFn = jint(JNICALL*)(JavaVM**, void**, void*);

// Clears what a failed JNI call left pending, so that the thread's next JNI
// call (or DestroyJavaVM) does not run with an exception in flight.
void ClearException(JNIEnv* env) {
  if (env->ExceptionCheck()) env->ExceptionClear();
}

// A Java string of our UTF-8 text, or nullptr with the exception cleared.
// From UTF-16: NewStringUTF would read our UTF-8 as modified UTF-8 and
// mangle every character beyond U+FFFF.
jstring JavaString(JNIEnv* env, const std::string& text) {
  std::u16string utf16 = Utf8ToUtf16(text);
  static_assert(sizeof(jchar) == sizeof(char16_t));
  jstring result = env->NewString(reinterpret_cast<const jchar*>(utf16.data()),
                                  static_cast<jsize>(utf16.size()));
  if (!result) ClearException(env);
  return result;
}

// The String[] of `args`, each logged as "Set argument"; nullptr on failure.
jobjectArray ArgumentArray(JNIEnv* env, const std::vector<std::string>& args) {
  jclass stringClass = env->FindClass("java/lang/String");
  jobjectArray array =
      stringClass ? env->NewObjectArray(static_cast<jsize>(args.size()), stringClass, nullptr)
                  : nullptr;
  if (!array) {
    ClearException(env);
    LogLine("[JNILauncher] Creating the argument array failed!\n");
    return nullptr;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    LogLine("[JNILauncher] Set argument %zu to %s\n", i, args[i].c_str());
    jstring arg = JavaString(env, args[i]);
    if (!arg) {
      LogLine("[JNILauncher] Creating argument %zu failed!\n", i);
      return nullptr;
    }
    env->SetObjectArrayElement(array, static_cast<jsize>(i), arg);
    env->DeleteLocalRef(arg);
  }
  return array;
}

// The static main(String[]) of `clazz`, or nullptr (logged, cleared).
jmethodID MainMethod(JNIEnv* env, jclass clazz, const std::string& jniName) {
  LogLine("[JNILauncher] Searching for main method %s\n", jniName.c_str());
  jmethodID method = env->GetStaticMethodID(clazz, "main", "([Ljava/lang/String;)V");
  if (!method) {
    ClearException(env);
    LogLine("[JNILauncher] Searching for main method failed!\n");
  }
  return method;
}

// Calls a static Object-returning method by name and signature; nullptr on
// any failure, the exception cleared.
jobject CallStatic(JNIEnv* env, const char* className, const char* name, const char* signature,
                   ...) {
  jclass clazz = env->FindClass(className);
  jmethodID method = clazz ? env->GetStaticMethodID(clazz, name, signature) : nullptr;
  if (!method) {
    ClearException(env);
    return nullptr;
  }
  va_list args;
  va_start(args, signature);
  jobject result = env->CallStaticObjectMethodV(clazz, method, args);
  va_end(args);
  if (env->ExceptionCheck()) {
    ClearException(env);
    return nullptr;
  }
  return result;
}

// The class of the first stage's loader: quvelta/launch/StageLoader, a
// URLClassLoader that works out its classes' permissions only when they are
// asked for (java/quvelta/launch/StageLoader.java), defined in the bootstrap
// loader; java/net/URLClassLoader itself (logged) when the runtime refuses
// it, which gives the same loader at the old cost.
jclass FirstStageLoaderClass(JNIEnv* env) {
  auto define = [env](const char* name, std::span<const uint8_t> bytes) {
    return env->DefineClass(name, nullptr, reinterpret_cast<const jbyte*>(bytes.data()),
                            static_cast<jsize>(bytes.size()));
  };
  jclass permissions = define("quvelta/launch/StagePermissions", StagePermissionsClass());
  jclass loader = permissions ? define("quvelta/launch/StageLoader", StageLoaderClass()) : nullptr;
  if (loader) return loader;
  ClearException(env);
  LogLine("[JNILauncher] The first stage's own class loader was refused; using URLClassLoader\n");
  return env->FindClass("java/net/URLClassLoader");
}

// A class loader over the files of `classPath` whose parent is the system
// loader's parent (the platform loader; the extension loader before Java
// 9): new StageLoader(urls, parent). nullptr on failure.
jobject IsolatedLoader(JNIEnv* env, const std::vector<std::string>& classPath) {
  jclass fileClass = env->FindClass("java/io/File");
  jclass urlClass = env->FindClass("java/net/URL");
  jclass loaderClass = FirstStageLoaderClass(env);
  jobject system =
      CallStatic(env, "java/lang/ClassLoader", "getSystemClassLoader", "()Ljava/lang/ClassLoader;");
  if (!fileClass || !urlClass || !loaderClass || !system) {
    ClearException(env);
    return nullptr;
  }
  jmethodID getParent = env->GetMethodID(env->FindClass("java/lang/ClassLoader"), "getParent",
                                         "()Ljava/lang/ClassLoader;");
  jobject parent = getParent ? env->CallObjectMethod(system, getParent) : nullptr;
  jmethodID fileInit = env->GetMethodID(fileClass, "<init>", "(Ljava/lang/String;)V");
  jmethodID toUri = env->GetMethodID(fileClass, "toURI", "()Ljava/net/URI;");
  jmethodID toUrl = env->GetMethodID(env->FindClass("java/net/URI"), "toURL", "()Ljava/net/URL;");
  jmethodID loaderInit =
      env->GetMethodID(loaderClass, "<init>", "([Ljava/net/URL;Ljava/lang/ClassLoader;)V");
  if (env->ExceptionCheck() || !fileInit || !toUri || !toUrl || !loaderInit) {
    ClearException(env);
    return nullptr;
  }
  jobjectArray urls = env->NewObjectArray(static_cast<jsize>(classPath.size()), urlClass, nullptr);
  for (size_t i = 0; urls && i < classPath.size(); ++i) {
    jstring path = JavaString(env, classPath[i]);
    jobject file = path ? env->NewObject(fileClass, fileInit, path) : nullptr;
    jobject uri = file ? env->CallObjectMethod(file, toUri) : nullptr;
    jobject url = uri && !env->ExceptionCheck() ? env->CallObjectMethod(uri, toUrl) : nullptr;
    if (!url || env->ExceptionCheck()) {
      ClearException(env);
      return nullptr;
    }
    env->SetObjectArrayElement(urls, static_cast<jsize>(i), url);
  }
  jobject loader = urls ? env->NewObject(loaderClass, loaderInit, urls, parent) : nullptr;
  if (!loader) ClearException(env);
  return loader;
}

// loader.loadClass(name) for a dotted name; nullptr (cleared) when absent.
// Defines the class in the class file at `path` in the system class loader,
// so that the application's classes see it without it being on the class
// path (java.class.path, and the key of the application's class data, stay
// the application's own).
void DefineApiClass(JNIEnv* env, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  jobject loader = bytes.empty() ? nullptr
                                 : CallStatic(env, "java/lang/ClassLoader", "getSystemClassLoader",
                                              "()Ljava/lang/ClassLoader;");
  jclass defined =
      loader ? env->DefineClass(nullptr, loader, reinterpret_cast<const jbyte*>(bytes.data()),
                                static_cast<jsize>(bytes.size()))
             : nullptr;
  if (!defined) {
    ClearException(env);
    LogLine("[JNILauncher] Could not define the class of %s\n", path.c_str());
    return;
  }
  env->DeleteLocalRef(defined);
  env->DeleteLocalRef(loader);
}

jclass LoadClassWith(JNIEnv* env, jobject loader, const std::string& dottedName) {
  jmethodID loadClass = env->GetMethodID(env->FindClass("java/lang/ClassLoader"), "loadClass",
                                         "(Ljava/lang/String;)Ljava/lang/Class;");
  jstring name = JavaString(env, dottedName);
  jobject clazz = loadClass && name ? env->CallObjectMethod(loader, loadClass, name) : nullptr;
  if (env->ExceptionCheck()) {
    ClearException(env);
    return nullptr;
  }
  return static_cast<jclass>(clazz);
}

// Thread.currentThread().setContextClassLoader(ClassLoader.getSystemClassLoader()):
// the application starts with the context loader java gives its main thread,
// whatever the first stage left there.
void ResetContextLoader(JNIEnv* env) {
  jobject thread = CallStatic(env, "java/lang/Thread", "currentThread", "()Ljava/lang/Thread;");
  jobject system =
      CallStatic(env, "java/lang/ClassLoader", "getSystemClassLoader", "()Ljava/lang/ClassLoader;");
  jmethodID set = env->GetMethodID(env->FindClass("java/lang/Thread"), "setContextClassLoader",
                                   "(Ljava/lang/ClassLoader;)V");
  if (thread && system && set) env->CallVoidMethod(thread, set, system);
  ClearException(env);
}

// System.getProperty(name), then System.clearProperty(name): the hand-over
// is for the native side only. Empty when unset.
std::string TakeSystemProperty(JNIEnv* env, const char* name) {
  jstring key = JavaString(env, name);
  if (!key) return "";
  auto value = static_cast<jstring>(CallStatic(env, "java/lang/System", "clearProperty",
                                               "(Ljava/lang/String;)Ljava/lang/String;", key));
  if (!value) return "";
  const char* chars = env->GetStringUTFChars(value, nullptr);
  std::string text = chars ? chars : "";
  if (chars) env->ReleaseStringUTFChars(value, chars);
  return text;
}

// System.setProperty("java.class.path", entries): the class loader already
// holds the class path it was made with, so only what the application reads
// changes. A failure leaves the JVM's own value.
void ShowClassPath(JNIEnv* env, const std::vector<std::string>& entries) {
  std::string joined;
  for (const std::string& entry : entries) joined += (joined.empty() ? "" : ":") + entry;
  jstring key = JavaString(env, "java.class.path");
  jstring value = key ? JavaString(env, joined) : nullptr;
  if (value) {
    CallStatic(env, "java/lang/System", "setProperty",
               "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;", key, value);
  }
  ClearException(env);
  LogLine("[JNILauncher] The application reads java.class.path=%s\n", joined.c_str());
}

// The end hooks of the one JVM of this process, set before it is made.
void (*gExitHook)(int) = nullptr;
void (*gAbortHook)() = nullptr;

void JNICALL ExitHook(jint status) {
  if (gExitHook) gExitHook(static_cast<int>(status));
}
void JNICALL AbortHook() {
  if (gAbortHook) gAbortHook();
}

// Ends the launch as java's launcher does: an exception still pending is
// handed to the thread's uncaught-exception handler when the thread
// detaches ("Exception in thread "main" ..."), then the JVM is destroyed,
// which waits for its other non-daemon threads.
int FinishJVM(JavaVM* vm, JNIEnv* env) {
  int status = env->ExceptionCheck() ? 1 : 0;
  LogLine("[JNILauncher] Destroying runtime.\n");
  vm->DetachCurrentThread();
  vm->DestroyJavaVM();
  LogLine("[JNILauncher] Done!\n");
  return status;
}

}  // namespace

JNIOutcome JNILaunchStages(const std::string& className, const std::string& jrePath,
                           const std::vector<std::string>& jvmOptions,
                           const std::vector<std::string>& classPath,
                           const std::vector<std::string>& appArgs, const FirstStage* first,
                           const std::vector<std::string>* shownClassPath,
                           const JvmEndHooks* endHooks) {
  JNIOutcome outcome;
  LogLine("[JNILaunch] [pid=%d] [mainThread=%d]\n", static_cast<int>(getpid()),
          platform::IsMainThread() ? 1 : 0);

  // The library the preload loaded, or loaded now when there was none.
  LibraryHandle library = TakePreloadedJVMLibrary(jrePath);
  if (!library) library = LoadJVMLibrary(jrePath);
  if (!library) {
    LogLine("[JNILaunch] [ERROR] Unable to load JRE library!\n");
    return outcome;
  }
  auto createJavaVM = reinterpret_cast<CreateJavaVMFn>(dlsym(library.get(), "JNI_CreateJavaVM"));

  LogLine("[JNILaunch] ------- JNI Launch call -------\n");
  for (size_t i = 0; i < jvmOptions.size(); ++i) {
    LogLine("[JNILaunch] JVM Argument %zu = %s\n", i, jvmOptions[i].c_str());
  }
  for (size_t i = 0; i < classPath.size(); ++i) {
    LogLine("[JNILaunch] CP Argument %zu = %s\n", i, classPath[i].c_str());
  }
  for (size_t i = 0; i < appArgs.size(); ++i) {
    LogLine("[JNILaunch] App Argument %zu = %s\n", i, appArgs[i].c_str());
  }
  if (!createJavaVM) {
    LogLine("[JNILaunch] [ERROR] The JRE library has no JNI_CreateJavaVM!\n");
    return outcome;
  }

  // The option array: the class path option first, then the JVM options.
  std::vector<std::string> texts;
  std::string classPathOption = BuildClassPathOption(classPath);
  if (classPathOption.size() + 1 > kClassPathOptionLimit) {
    // A cut class path would start the application with the wrong classes.
    LogLine("[JNILaunch] [ERROR] Class path option too long (%zu > %zu bytes)!\n",
            classPathOption.size() + 1, kClassPathOptionLimit);
    return outcome;
  }
  if (!classPathOption.empty()) texts.push_back(classPathOption);
  texts.insert(texts.end(), jvmOptions.begin(), jvmOptions.end());
  if (texts.size() > kMaxJvmOptions) {
    LogLine("[JNILaunch] [ERROR] Too many JVM options (%zu > %zu)!\n", texts.size(),
            kMaxJvmOptions);
    return outcome;
  }
  std::vector<JavaVMOption> options(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    options[i].optionString = texts[i].data();
    options[i].extraInfo = nullptr;
    LogLine("[JNILaunch] JNI Option %zu=%s\n", i, texts[i].c_str());
  }
  // The hooks are the invocation interface's own options, beside the
  // option texts, so they count against no limit.
  char exitOption[] = "exit";
  char abortOption[] = "abort";
  if (endHooks && endHooks->exit) {
    gExitHook = endHooks->exit;
    options.push_back({exitOption, reinterpret_cast<void*>(&ExitHook)});
  }
  if (endHooks && endHooks->abort) {
    gAbortHook = endHooks->abort;
    options.push_back({abortOption, reinterpret_cast<void*>(&AbortHook)});
  }
  for (const std::string* name : {&className, first ? &first->className : &className}) {
    if (name->size() > kMaxClassNameLength) {
      LogLine("[JNILaunch] [ERROR] Class name too long (%zu > %zu characters)!\n", name->size(),
              kMaxClassNameLength);
      return outcome;
    }
  }

  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_4;
  args.nOptions = static_cast<jint>(options.size());
  args.options = options.data();
  args.ignoreUnrecognized = JNI_TRUE;
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  if (createJavaVM(&vm, reinterpret_cast<void**>(&env), &args) != 0) {
    LogLine("[JNILauncher] Create Java VM Failed!\n");
    return outcome;
  }
  // A JVM cannot be unloaded: its library stays for the life of the process.
  (void)library.release();
  if (shownClassPath && *shownClassPath != classPath) ShowClassPath(env, *shownClassPath);

  if (first) {
    LogLine("[JNILauncher] Loading first stage %s in a class loader of its own\n",
            first->className.c_str());
    jobject loader = IsolatedLoader(env, first->classPath);
    jclass stage = loader ? LoadClassWith(env, loader, first->className) : nullptr;
    if (!stage) {
      LogLine("[JNILauncher] Searching for clazz failed!\n");
      return outcome;
    }
    jmethodID stageMain = MainMethod(env, stage, first->className);
    jobjectArray stageArgs = stageMain ? ArgumentArray(env, first->args) : nullptr;
    if (!stageArgs) return outcome;
    LogLine("[JNILauncher] About to execute the first stage.\n");
    env->CallStaticVoidMethod(stage, stageMain, stageArgs);
    outcome.ran = true;
    if (env->ExceptionCheck()) {
      LogLine("[JNILauncher] The first stage ended with an exception.\n");
      CloseLog();
      outcome.status = FinishJVM(vm, env);
      return outcome;
    }
    env->DeleteLocalRef(stageArgs);
    ResetContextLoader(env);
    std::string next = TakeSystemProperty(env, kHandOverProperty);
    if (next.empty()) {
      LogLine("[JNILauncher] The first stage handed nothing over.\n");
      CloseLog();
      outcome.status = FinishJVM(vm, env);
      return outcome;
    }
    LogLine("[JNILauncher] The first stage hands over to %s\n", next.c_str());
    if (first->handedOver) first->handedOver(next);
    if (next != first->preparedAppDir) {
      LogLine("[JNILauncher] Not the folder this runtime was started for (%s)\n",
              first->preparedAppDir.c_str());
      outcome.status = FinishJVM(vm, env);
      outcome.handOverElsewhere = next;
      return outcome;
    }
  }

  if (first && !first->apiClassFile.empty()) DefineApiClass(env, first->apiClassFile);

  std::string jniName = className;
  std::replace(jniName.begin(), jniName.end(), '.', '/');
  LogLine("[JNILauncher] Searching for clazz %s\n", jniName.c_str());
  // With no Java frame on this thread, FindClass asks the system class
  // loader, as java's launcher does for the main class. JNI names are
  // modified UTF-8, which differs from ours beyond U+FFFF.
  jclass clazz = env->FindClass(ModifiedUtf8(jniName).c_str());
  if (!clazz) {
    ClearException(env);
    LogLine("[JNILauncher] Searching for clazz failed!\n");
    return outcome;
  }
  jmethodID mainMethod = MainMethod(env, clazz, jniName);
  if (!mainMethod) return outcome;
  jobjectArray argArray = ArgumentArray(env, appArgs);
  if (!argArray) return outcome;

  LogLine("[JNILauncher] About to execute static void method.\n");
  CloseLog();
  outcome.ran = true;
  env->CallStaticVoidMethod(clazz, mainMethod, argArray);
  LogLine("[JNILauncher] Run complete.\n");
  outcome.status = FinishJVM(vm, env);
  return outcome;
}

int JNILaunch(const std::string& className, const std::string& jrePath,
              const std::vector<std::string>& jvmOptions, const std::vector<std::string>& classPath,
              const std::vector<std::string>& appArgs) {
  JNIOutcome outcome = JNILaunchStages(className, jrePath, jvmOptions, classPath, appArgs, nullptr);
  return outcome.ran ? outcome.status : 1;
}

}  // namespace qv

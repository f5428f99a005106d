#include "launch/jni_launch.h"

#include <dlfcn.h>
#include <jni.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>

#include "common/helpers.h"
#include "common/log.h"
#include "platform/bundle.h"
#include "platform/run_loop.h"

namespace qv {

void LibraryCloser::operator()(void* handle) const {
  if (handle) dlclose(handle);
}

// ----------------------------------------------------------- The library

LibraryHandle LoadJVMLibrary(const std::string& jrePath) {
  const std::string jli = "libjli" + std::string(platform::kSharedLibrarySuffix);
  const std::string jvm = "libjvm" + std::string(platform::kSharedLibrarySuffix);
  const std::initializer_list<std::string_view> places[] = {
      {"lib", "jli", jli},
      {"Contents", "Home", "lib", "jli", jli},
      {"Contents", "Home", "jre", "lib", "jli", jli},
      {"lib", "server", jvm},
      {"Contents", "Home", "lib", "server", jvm},
      {"Contents", "Home", "jre", "lib", "server", jvm},
  };
  for (const auto& components : places) {
    std::string path = PathJoin(jrePath, components);
    if (void* handle = dlopen(path.c_str(), RTLD_LAZY)) return LibraryHandle(handle);
  }
  return LibraryHandle();
}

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

}  // namespace

int JNILaunch(const std::string& className, const std::string& jrePath,
              const std::vector<std::string>& jvmOptions, const std::vector<std::string>& classPath,
              const std::vector<std::string>& appArgs) {
  LogLine("[JNILaunch] [pid=%d] [mainThread=%d]\n", static_cast<int>(getpid()),
          platform::IsMainThread() ? 1 : 0);

  LibraryHandle library = LoadJVMLibrary(jrePath);
  if (!library) {
    LogLine("[JNILaunch] [ERROR] Unable to load JRE library!\n");
    return 1;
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
    return 1;
  }

  // The option array: the class path option first, then the JVM options.
  std::vector<std::string> texts;
  std::string classPathOption = BuildClassPathOption(classPath);
  if (classPathOption.size() + 1 > kClassPathOptionLimit) {
    // A cut class path would start the application with the wrong classes.
    LogLine("[JNILaunch] [ERROR] Class path option too long (%zu > %zu bytes)!\n",
            classPathOption.size() + 1, kClassPathOptionLimit);
    return 1;
  }
  if (!classPathOption.empty()) texts.push_back(classPathOption);
  texts.insert(texts.end(), jvmOptions.begin(), jvmOptions.end());
  if (texts.size() > kMaxJvmOptions) {
    LogLine("[JNILaunch] [ERROR] Too many JVM options (%zu > %zu)!\n", texts.size(),
            kMaxJvmOptions);
    return 1;
  }
  std::vector<JavaVMOption> options(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    options[i].optionString = texts[i].data();
    options[i].extraInfo = nullptr;
    LogLine("[JNILaunch] JNI Option %zu=%s\n", i, texts[i].c_str());
  }
  if (className.size() > kMaxClassNameLength) {
    LogLine("[JNILaunch] [ERROR] Class name too long (%zu > %zu characters)!\n", className.size(),
            kMaxClassNameLength);
    return 1;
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
    return 1;
  }
  // A JVM cannot be unloaded: its library stays for the life of the process.
  (void)library.release();

  std::string jniName = className;
  std::replace(jniName.begin(), jniName.end(), '.', '/');
  LogLine("[JNILauncher] Searching for clazz %s\n", jniName.c_str());
  // JNI names are modified UTF-8, which differs from ours beyond U+FFFF.
  jclass clazz = env->FindClass(ModifiedUtf8(jniName).c_str());
  if (!clazz) {
    ClearException(env);
    LogLine("[JNILauncher] Searching for clazz failed!\n");
    return 1;
  }
  LogLine("[JNILauncher] Searching for main method %s\n", jniName.c_str());
  jmethodID mainMethod = env->GetStaticMethodID(clazz, "main", "([Ljava/lang/String;)V");
  if (!mainMethod) {
    ClearException(env);
    LogLine("[JNILauncher] Searching for main method failed!\n");
    return 1;
  }

  jclass stringClass = env->FindClass("java/lang/String");
  jobjectArray argArray =
      stringClass ? env->NewObjectArray(static_cast<jsize>(appArgs.size()), stringClass, nullptr)
                  : nullptr;
  if (!argArray) {
    ClearException(env);
    LogLine("[JNILauncher] Creating the argument array failed!\n");
    return 1;
  }
  for (size_t i = 0; i < appArgs.size(); ++i) {
    LogLine("[JNILauncher] Set argument %zu to %s\n", i, appArgs[i].c_str());
    // From UTF-16: NewStringUTF would read our UTF-8 as modified UTF-8 and
    // mangle every character beyond U+FFFF.
    std::u16string text = Utf8ToUtf16(appArgs[i]);
    static_assert(sizeof(jchar) == sizeof(char16_t));
    jstring arg = env->NewString(reinterpret_cast<const jchar*>(text.data()),
                                 static_cast<jsize>(text.size()));
    if (!arg) {
      ClearException(env);
      LogLine("[JNILauncher] Creating argument %zu failed!\n", i);
      return 1;
    }
    env->SetObjectArrayElement(argArray, static_cast<jsize>(i), arg);
    env->DeleteLocalRef(arg);
  }

  LogLine("[JNILauncher] About to execute static void method.\n");
  CloseLog();
  env->CallStaticVoidMethod(clazz, mainMethod, argArray);
  LogLine("[JNILauncher] Run complete.\n");
  if (env->ExceptionOccurred()) {
    env->ExceptionDescribe();
    ClearException(env);
  }
  LogLine("[JNILauncher] Destroying runtime.\n");
  vm->DestroyJavaVM();
  LogLine("[JNILauncher] Done!\n");
  return 0;
}

}  // namespace qv

package quvelta.component;

import java.io.IOException;
import java.io.PrintStream;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * The Java component that the wrapper starts after every install and on every "just run".
 *
 * <p>It reads the launch-properties file named by its first argument, reports what it
 * received, then finds the newest installed version of the application in the master folder,
 * reads that version's own launch file and runs the application's main class in this JVM with
 * the remaining arguments.
 *
 * <p>With the dynamic property "report_file" set, the properties and arguments are also written
 * to that file, one "prop NAME=VALUE" or "arg I=VALUE" line each, followed by "thread=..." and
 * "java.home=...", so that a test can see exactly what reached the Java side.
 */
public final class Component {
  private Component() {}

  /** Splits a launch-properties file at NUL bytes and pairs the pieces as key and value. */
  static Map<String, String> readProperties(Path file) throws IOException {
    byte[] bytes = Files.readAllBytes(file);
    List<String> items = splitFields(bytes);
    Map<String, String> props = new LinkedHashMap<>();
    for (int i = 0; i + 1 < items.size(); i += 2) props.put(items.get(i), items.get(i + 1));
    if (items.size() % 2 == 1) props.put(items.get(items.size() - 1), "");
    return props;
  }

  static List<String> splitFields(byte[] bytes) {
    List<String> fields = new ArrayList<>();
    int start = 0;
    for (int i = 0; i <= bytes.length; i++) {
      if (i == bytes.length || bytes[i] == 0) {
        if (i == bytes.length && start == i) break;
        fields.add(new String(bytes, start, i - start, StandardCharsets.UTF_8));
        start = i + 1;
      }
    }
    return fields;
  }

  static void report(Map<String, String> props, String[] args, PrintStream out) {
    for (Map.Entry<String, String> e : props.entrySet()) {
      String value = e.getValue();
      if (value.length() > 120) value = value.substring(0, 120) + "...";
      out.println("prop " + e.getKey() + "=" + value);
    }
    for (int i = 0; i < args.length; i++) out.println("arg " + i + "=" + args[i]);
    out.println("thread=" + Thread.currentThread().getName());
    out.println("java.home=" + System.getProperty("java.home"));
    out.println("java.class.path=" + System.getProperty("java.class.path"));
    out.println("max.memory=" + Runtime.getRuntime().maxMemory());
    for (String key : new java.util.TreeSet<>(System.getProperties().stringPropertyNames())) {
      if (key.startsWith("sample.")) out.println("sysprop " + key + "=" + System.getProperty(key));
    }
  }

  /** The newest "Quvelta-NAME-VERSION-..." folder in master (".plugin" folders skipped). */
  static Path newestVersionFolder(Path master, String name) throws IOException {
    String prefix = "Quvelta-" + name + "-";
    Path best = null;
    long bestVersion = Long.MIN_VALUE;
    try (DirectoryStream<Path> entries = Files.newDirectoryStream(master)) {
      for (Path entry : entries) {
        String file = entry.getFileName().toString();
        if (!file.startsWith(prefix) || file.endsWith(".plugin")) continue;
        String rest = file.substring(prefix.length());
        int dash = rest.indexOf('-');
        if (dash <= 0) continue;
        long version;
        try {
          version = Long.parseLong(rest.substring(0, dash));
        } catch (NumberFormatException e) {
          continue;
        }
        if (version > bestVersion) {
          bestVersion = version;
          best = entry;
        }
      }
    }
    return best;
  }

  /** The main class and class path of a launch file: its fields 2, 9 and 10. */
  static final class AppLaunch {
    String mainClass = "";
    List<String> classPath = new ArrayList<>();
    List<String> extraArgs = new ArrayList<>();
  }

  static long number(List<String> fields, int index) {
    if (index >= fields.size()) return 0;
    try {
      return Long.parseLong(fields.get(index).trim());
    } catch (NumberFormatException e) {
      return 0;
    }
  }

  static AppLaunch readLaunchFile(Path file) throws IOException {
    List<String> fields = splitFields(Files.readAllBytes(file));
    AppLaunch launch = new AppLaunch();
    if (fields.size() > 1) launch.mainClass = fields.get(1);
    int at = 8;
    long count = number(fields, at++);
    for (long i = 0; i < count && at < fields.size(); i++) launch.classPath.add(fields.get(at++));
    count = number(fields, at++);
    for (long i = 0; i < count && at < fields.size(); i++) launch.extraArgs.add(fields.get(at++));
    return launch;
  }

  public static void main(String[] args) throws Exception {
    System.out.println("[Component] Started on thread " + Thread.currentThread().getName());
    if (args.length == 0) {
      System.out.println("[Component] No launch-properties file given");
      return;
    }
    Map<String, String> props = readProperties(Paths.get(args[0]));
    System.out.println("[Component] Read " + props.size() + " launch properties from " + args[0]);
    report(props, args, System.out);
    String reportFile = props.get("qvdyna_report_file");
    if (reportFile != null && !reportFile.isEmpty()) {
      // Written beside and renamed into place, so a reader never sees half a report.
      Path target = Paths.get(reportFile);
      Path partial = Paths.get(reportFile + ".partial");
      try (PrintStream out = new PrintStream(Files.newOutputStream(partial), true, "UTF-8")) {
        report(props, args, out);
      }
      Files.move(partial, target, StandardCopyOption.REPLACE_EXISTING,
          StandardCopyOption.ATOMIC_MOVE);
    }

    String appDir = props.get("qvstat_app_dir");
    String appName = props.get("qvstat_app_name");
    if (appDir == null || appName == null || appName.isEmpty()) {
      System.out.println("[Component] No application named in the launch properties");
      return;
    }
    Path master = Paths.get(appDir).getParent();
    Path app = newestVersionFolder(master, appName);
    if (app == null || !Files.exists(app.resolve("QuveltaLaunch"))) {
      System.out.println("[Component] No installed version of " + appName + " in " + master);
      return;
    }
    AppLaunch launch = readLaunchFile(app.resolve("QuveltaLaunch"));
    URL[] urls = new URL[launch.classPath.size()];
    for (int i = 0; i < urls.length; i++) {
      urls[i] = app.resolve(launch.classPath.get(i)).toUri().toURL();
    }
    System.out.println("[Component] Starting " + launch.mainClass + " from " + app);
    List<String> appArgs = new ArrayList<>(launch.extraArgs);
    appArgs.add(args[0]);
    appArgs.addAll(Arrays.asList(args).subList(1, args.length));
    ClassLoader loader = new URLClassLoader(urls, Component.class.getClassLoader());
    Thread.currentThread().setContextClassLoader(loader);
    Method main = Class.forName(launch.mainClass, true, loader).getMethod("main", String[].class);
    main.invoke(null, (Object) appArgs.toArray(new String[0]));
  }
}

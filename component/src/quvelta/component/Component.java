package quvelta.component;

import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * The Java component that the wrapper starts after every install and on every "just run".
 *
 * <p>It reads the launch-properties file named by its first argument, finds the newest
 * installed version of the application in the master folder and hands it over: it names that
 * version folder in the system property "quvelta.handover.app_dir" and returns, and the native
 * side runs the application's main class in this JVM, whose class path is the application's,
 * as {@code java -cp} would. Started by {@code java} as a child instead, it writes the folder's
 * path into the file named by the system property "quvelta.handover_file".
 *
 * <p>It runs in a class loader of its own and prints nothing unless asked to: with the dynamic
 * property "component_verbose" set to "true" it reports what it received on standard output;
 * with "report_file" set, the properties and arguments are also written to that file, one
 * "prop NAME=VALUE" or "arg I=VALUE" line each, followed by "thread=..." and "java.home=...",
 * so that a test can see exactly what reached the Java side.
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

  /**
   * The versions of the launch property "qvstat_set_aside" (blank-separated): pulled by the
   * publisher or set aside after failed starts, never started.
   */
  static Set<Long> setAside(String text) {
    Set<Long> versions = new HashSet<>();
    if (text == null) return versions;
    for (String item : text.trim().split(" +")) {
      try {
        if (!item.isEmpty()) versions.add(Long.parseLong(item));
      } catch (NumberFormatException e) {
        // Not a version: nothing to pass over.
      }
    }
    return versions;
  }

  /**
   * The newest "Quvelta-NAME-VERSION-..." folder in master (".plugin" folders skipped) whose
   * version is not in skip.
   */
  static Path newestVersionFolder(Path master, String name, Set<Long> skip)
      throws IOException {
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
        if (version > bestVersion && !skip.contains(version)) {
          bestVersion = version;
          best = entry;
        }
      }
    }
    return best;
  }

  static final String HANDOVER_PROPERTY = "quvelta.handover.app_dir";
  static final String HANDOVER_FILE_PROPERTY = "quvelta.handover_file";

  /** Names the version folder whose application runs next. */
  static void handOver(Path app) throws IOException {
    String file = System.getProperty(HANDOVER_FILE_PROPERTY);
    if (file != null && !file.isEmpty()) {
      Path target = Paths.get(file);
      Path partial = Paths.get(file + ".partial");
      Files.write(partial, (app.toString() + "\n").getBytes(StandardCharsets.UTF_8));
      Files.move(partial, target, StandardCopyOption.REPLACE_EXISTING,
          StandardCopyOption.ATOMIC_MOVE);
    } else {
      System.setProperty(HANDOVER_PROPERTY, app.toString());
    }
  }

  public static void main(String[] args) throws Exception {
    if (args.length == 0) {
      System.err.println("[Component] No launch-properties file given");
      System.exit(1);
    }
    Map<String, String> props = readProperties(Paths.get(args[0]));
    boolean verbose = "true".equals(props.get("qvdyna_component_verbose"));
    if (verbose) {
      System.out.println("[Component] Started on thread " + Thread.currentThread().getName());
      System.out.println("[Component] Read " + props.size() + " launch properties from " + args[0]);
      report(props, args, System.out);
    }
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
      System.err.println("[Component] No application named in the launch properties");
      System.exit(1);
    }
    Path master = Paths.get(appDir).getParent();
    Set<Long> skip = setAside(props.get("qvstat_set_aside"));
    if (verbose && !skip.isEmpty()) System.out.println("[Component] Set aside: " + skip);
    Path app = newestVersionFolder(master, appName, skip);
    // With every version set aside, the newest still runs rather than nothing.
    if (app == null && !skip.isEmpty()) app = newestVersionFolder(master, appName, Set.of());
    if (app == null || !Files.exists(app.resolve("QuveltaLaunch"))) {
      System.err.println("[Component] No installed version of " + appName + " in " + master);
      System.exit(1);
    }
    if (verbose) System.out.println("[Component] Handing over to " + app);
    handOver(app);
  }
}

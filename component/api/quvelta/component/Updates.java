package quvelta.component;

import java.io.File;
import java.io.IOException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Optional;
import java.util.Set;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * What an application may ask about its updates. The updater installs a newer version in the
 * background (the native side's updater); the next start runs it. An application that wants it
 * sooner asks {@link #newerVersionReady()} and, when there is one, calls {@link #restart}.
 *
 * <p>The component ships this class apart from itself, in its version folder's updates/ folder;
 * the native side gives it to the application (defined in the system class loader, or on a
 * spawned JVM's boot class path), whose class path stays its own. An application compiles
 * against updates.jar and need not ship it.
 *
 * <p>The running version is the installed version folder ("Quvelta-NAME-N-complete") that holds
 * the first entry of the class path, as the native side starts the application; a version is
 * ready once its folder has its final name, which it gets only when whole.
 */
public final class Updates {
  /** The program that starts the bundle, when the native side names it. */
  public static final String PROGRAM_PROPERTY = "quvelta.program";

  /** The file whose making tells the native side that this start went well. */
  public static final String STARTED_FINE_PROPERTY = "quvelta.started_fine_file";

  /** The version this start went back from, when that one was set aside here, and why. */
  public static final String REVERTED_FROM_PROPERTY = "quvelta.reverted_from";

  public static final String REVERT_REASON_PROPERTY = "quvelta.revert_reason";

  private static final Pattern VERSION_FOLDER = Pattern.compile("Quvelta-(.+)-([0-9]{1,18})-complete");

  private Updates() {}

  /** The version folder this application runs from, or empty when it was not started so. */
  public static Optional<Path> startedFrom() {
    String classPath = System.getProperty("java.class.path", "");
    if (classPath.isEmpty()) return Optional.empty();
    Path p = Paths.get(classPath.split(File.pathSeparator, -1)[0]).toAbsolutePath().normalize();
    for (; p != null; p = p.getParent()) {
      Path name = p.getFileName();
      if (name != null && VERSION_FOLDER.matcher(name.toString()).matches()) return Optional.of(p);
    }
    return Optional.empty();
  }

  /**
   * The versions of NAME in the master folder's QVSetAside ("REASON VERSION NAME" lines), read
   * only when the file is this user's or root's and nobody else may write it, as the native
   * side reads it; empty otherwise.
   */
  static Set<Long> setAsideVersions(Path master, String name) {
    Set<Long> versions = new HashSet<>();
    Path file = master.resolve("QVSetAside");
    try {
      PosixFileAttributes a =
          Files.readAttributes(file, PosixFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
      String owner = a.owner().getName();
      if (!a.isRegularFile() || a.size() > 16384
          || a.permissions().contains(PosixFilePermission.GROUP_WRITE)
          || a.permissions().contains(PosixFilePermission.OTHERS_WRITE)
          || !(owner.equals(System.getProperty("user.name")) || owner.equals("root"))) {
        return versions;
      }
      for (String line : Files.readAllLines(file)) {
        String[] f = line.split(" ", 3);
        if (f.length == 3 && f[2].equals(name) && f[1].matches("[1-9][0-9]{0,17}|0")) {
          versions.add(Long.parseLong(f[1]));
        }
      }
    } catch (IOException | RuntimeException e) {
      // No list, or none to rely on: nothing is set aside.
    }
    return versions;
  }

  /**
   * The version number of the newest installed version above the running one that is not set
   * aside (pulled by the publisher, or failed its starts here), or -1 when the running version
   * is the newest (or this application was not started from a version folder).
   */
  public static long newerVersionReady() {
    Optional<Path> running = startedFrom();
    if (!running.isPresent()) return -1;
    Matcher own = VERSION_FOLDER.matcher(running.get().getFileName().toString());
    if (!own.matches()) return -1;
    String name = own.group(1);
    long current = Long.parseLong(own.group(2));
    long newest = -1;
    Path master = running.get().getParent();
    // A version the publisher pulled or that failed its starts here is not one a restart runs.
    Set<Long> setAside = setAsideVersions(master, name);
    try (DirectoryStream<Path> entries = Files.newDirectoryStream(master)) {
      for (Path entry : entries) {
        Matcher m = VERSION_FOLDER.matcher(entry.getFileName().toString());
        if (!m.matches() || !m.group(1).equals(name)) continue;
        // A link or a file under a version's name is never taken, as the native side refuses it.
        if (!Files.isDirectory(entry, LinkOption.NOFOLLOW_LINKS)) continue;
        long version = Long.parseLong(m.group(2));
        if (version > current && version > newest && !setAside.contains(version)) newest = version;
      }
    } catch (IOException | RuntimeException e) {
      return -1;
    }
    return newest;
  }

  /**
   * Says that this start went well. A newly installed version that fails its first starts (its
   * main throws, or it ends with a status other than 0, within the bundle's start window) is set
   * aside on this machine and the previous version runs instead; once the application has said
   * this, nothing that happens later in this run counts against its version. A bundle may also
   * require it: then a start that does not say it within the window counts as failed. Returns
   * false when this application was not started so or the word cannot be passed on.
   */
  public static boolean startedFine() {
    String file = System.getProperty(STARTED_FINE_PROPERTY);
    if (file == null || file.isEmpty()) return false;
    try {
      Files.write(Paths.get(file), new byte[0]);
      return true;
    } catch (IOException | RuntimeException e) {
      return false;
    }
  }

  /**
   * The version that this start went back from, because it failed its starts on this machine and
   * was set aside, or -1 when this start is no such revert. The set-aside version is not started
   * or installed again here until a newer one is published.
   */
  public static long revertedFrom() {
    try {
      return Long.parseLong(System.getProperty(REVERTED_FROM_PROPERTY, "-1"));
    } catch (NumberFormatException e) {
      return -1;
    }
  }

  /** Why the version {@link #revertedFrom()} names was set aside, or empty. */
  public static Optional<String> revertReason() {
    return revertedFrom() < 0
        ? Optional.empty()
        : Optional.ofNullable(System.getProperty(REVERT_REASON_PROPERTY));
  }

  /** Whether a newer version than the running one is installed and ready to start. */
  public static boolean isNewerVersionReady() {
    return newerVersionReady() >= 0;
  }

  /**
   * Starts the bundle's program again with {@code args}, so that the newest installed version
   * runs, and ends this process with status 0 once it has started. Returns false, and goes on,
   * when the program is not known or cannot be started: the new version then runs at the next
   * start.
   */
  public static boolean restart(String... args) {
    String program = System.getProperty(PROGRAM_PROPERTY);
    if (program == null || program.isEmpty()) {
      // Started in-process, this process is the bundle's program itself.
      program = ProcessHandle.current().info().command().orElse("");
    }
    if (program.isEmpty() || !Files.isExecutable(Paths.get(program))) return false;
    List<String> command = new ArrayList<>();
    command.add(program);
    command.addAll(Arrays.asList(args));
    try {
      new ProcessBuilder(command).inheritIO().start();
    } catch (IOException e) {
      return false;
    }
    System.exit(0);
    return true;
  }
}

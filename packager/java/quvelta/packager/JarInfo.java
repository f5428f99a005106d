// What "java -jar" and the class path read from jars, read the way the
// JVM reads it: java.util.jar opened for the running JDK's version (so a
// multi-release jar answers from META-INF/versions/N up to that version),
// attribute names compared without regard to case. The packaging tool runs
// this with the chosen JDK's java and reads its standard output.
//
// Command line: [--class NAME] [--list-modules] [--resolve M,M,...] JAR...
// Every line it writes starts with "qv" and a tab, fields are separated by
// tabs (tabs and line ends inside a value become blanks), so that anything
// else the JVM prints is told apart:
//   module NAME                      every module of this JDK (--list-modules)
//   resolved NAME                    the modules --resolve's need, transitively
//   jar PATH                         then, for that jar:
//   error MESSAGE                    it cannot be read as a jar (nothing else)
//   main-class VALUE
//   class-path ENTRY FILE            FILE: the absolute file the entry names,
//                                    empty for a URL that is no file
//   add-opens MODULE/PACKAGE STATE   STATE: ok, no-module or no-package in
//   add-exports MODULE/PACKAGE STATE this JDK; "bad" for a malformed item
//   enable-native-access VALUE
//   multi-release true|false
//   has-class true|false             whether --class NAME (else its own
//                                    Main-Class) is in it
//   end
package quvelta.packager;

import java.io.File;
import java.io.PrintStream;
import java.lang.module.Configuration;
import java.lang.module.ModuleFinder;
import java.lang.module.ModuleReference;
import java.lang.module.ResolvedModule;
import java.net.URL;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.Optional;
import java.util.TreeSet;
import java.util.jar.Attributes;
import java.util.jar.JarFile;
import java.util.jar.Manifest;
import java.util.zip.ZipFile;

public final class JarInfo {
  private static final PrintStream OUT =
      new PrintStream(new java.io.FileOutputStream(java.io.FileDescriptor.out), false,
          StandardCharsets.UTF_8);

  private JarInfo() {}

  public static void main(String[] args) throws Exception {
    String className = null;
    boolean listModules = false;
    String resolve = null;
    List<String> jars = new ArrayList<>();
    for (int i = 0; i < args.length; i++) {
      if (args[i].equals("--class") && i + 1 < args.length) {
        className = args[++i];
      } else if (args[i].equals("--list-modules")) {
        listModules = true;
      } else if (args[i].equals("--resolve") && i + 1 < args.length) {
        resolve = args[++i];
      } else {
        jars.add(args[i]);
      }
    }
    ModuleFinder system = ModuleFinder.ofSystem();
    if (listModules) {
      TreeSet<String> names = new TreeSet<>();
      for (ModuleReference m : system.findAll()) names.add(m.descriptor().name());
      for (String name : names) line("module", name);
    }
    if (resolve != null) {
      List<String> roots = new ArrayList<>();
      for (String name : resolve.split(",")) {
        if (!name.isBlank()) roots.add(name.trim());
      }
      // As jlink resolves: requires followed, services not bound.
      Configuration cf = Configuration.empty().resolve(system, ModuleFinder.of(), roots);
      TreeSet<String> names = new TreeSet<>();
      for (ResolvedModule m : cf.modules()) names.add(m.name());
      for (String name : names) line("resolved", name);
    }
    for (String jar : jars) describe(jar, className, system);
    OUT.flush();
  }

  private static void describe(String path, String className, ModuleFinder system) {
    line("jar", path);
    File file = new File(path);
    try (JarFile jar = new JarFile(file, true, ZipFile.OPEN_READ, Runtime.version())) {
      Manifest manifest = jar.getManifest();
      Attributes main = manifest == null ? new Attributes() : manifest.getMainAttributes();
      String mainClass = main.getValue(Attributes.Name.MAIN_CLASS);
      if (mainClass != null) line("main-class", mainClass.trim());
      String classPath = main.getValue(Attributes.Name.CLASS_PATH);
      if (classPath != null) {
        // Relative URLs from the jar's own URL, as the class loader takes them.
        URL base = file.getAbsoluteFile().toURI().toURL();
        for (String entry : classPath.trim().split("\\s+")) {
          if (entry.isEmpty()) continue;
          String target = "";
          try {
            URL url = new URL(base, entry);
            if (url.getProtocol().equalsIgnoreCase("file")) {
              target = new File(percentDecode(url.getPath())).getPath();
            }
          } catch (Exception malformed) {
            target = "";
          }
          line("class-path", entry, target);
        }
      }
      packages(main.getValue("Add-Opens"), "add-opens", system);
      packages(main.getValue("Add-Exports"), "add-exports", system);
      String nativeAccess = main.getValue("Enable-Native-Access");
      if (nativeAccess != null) line("enable-native-access", nativeAccess.trim());
      line("multi-release", String.valueOf(jar.isMultiRelease()));
      // Without --class: whether the jar holds its own Main-Class.
      String wanted = className != null ? className : mainClass == null ? null : mainClass.trim();
      if (wanted != null) {
        String entry = wanted.replace('.', '/') + ".class";
        line("has-class", String.valueOf(jar.getJarEntry(entry) != null));
      }
    } catch (Exception e) {
      line("error", String.valueOf(e.getMessage() != null ? e.getMessage() : e));
    }
    line("end");
  }

  // "module/package" items separated by blanks, as the launcher splits them.
  private static void packages(String value, String kind, ModuleFinder system) {
    if (value == null) return;
    for (String item : value.trim().split("\\s+")) {
      if (item.isEmpty()) continue;
      String[] parts = item.split("/");
      String state;
      if (parts.length != 2 || parts[0].isEmpty() || parts[1].isEmpty()) {
        state = "bad";
      } else {
        Optional<ModuleReference> m = system.find(parts[0]);
        if (m.isEmpty()) {
          state = "no-module";
        } else if (!m.get().descriptor().packages().contains(parts[1])) {
          state = "no-package";
        } else {
          state = "ok";
        }
      }
      line(kind, item, state);
    }
  }

  // %XX escapes of a file URL's path; everything else as it is (a '+'
  // stays a '+', unlike form decoding).
  private static String percentDecode(String s) {
    java.io.ByteArrayOutputStream bytes = new java.io.ByteArrayOutputStream();
    int i = 0;
    while (i < s.length()) {
      if (s.charAt(i) == '%' && i + 2 < s.length()) {
        int hi = Character.digit(s.charAt(i + 1), 16);
        int lo = Character.digit(s.charAt(i + 2), 16);
        if (hi >= 0 && lo >= 0) {
          bytes.write(hi * 16 + lo);
          i += 3;
          continue;
        }
      }
      int codePoint = s.codePointAt(i);
      byte[] plain = new String(Character.toChars(codePoint)).getBytes(StandardCharsets.UTF_8);
      bytes.write(plain, 0, plain.length);
      i += Character.charCount(codePoint);
    }
    return new String(bytes.toByteArray(), StandardCharsets.UTF_8);
  }

  private static void line(String... fields) {
    StringBuilder b = new StringBuilder("qv");
    for (String f : fields) b.append('\t').append(f.replaceAll("[\t\r\n]", " "));
    OUT.println(b);
  }
}

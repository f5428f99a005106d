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
//   native-entry NAME                an entry that is a native library
//                                    (*.so, *.dylib, *.jnilib)
//   loads-library NAME               a class loads NAME with
//                                    System.loadLibrary or Runtime's
//                                    (string constants right before the call)
//   end
package quvelta.packager;

import java.io.ByteArrayInputStream;
import java.io.DataInputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.PrintStream;
import java.lang.module.Configuration;
import java.lang.module.ModuleFinder;
import java.lang.module.ModuleReference;
import java.lang.module.ResolvedModule;
import java.net.URL;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Enumeration;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.Optional;
import java.util.TreeSet;
import java.util.jar.Attributes;
import java.util.jar.JarEntry;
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
      natives(jar);
    } catch (Exception e) {
      line("error", String.valueOf(e.getMessage() != null ? e.getMessage() : e));
    }
    line("end");
  }

  // The native libraries the jar carries, and the names its classes load.
  private static void natives(JarFile jar) throws IOException {
    Set<String> loaded = new TreeSet<>();
    for (Enumeration<JarEntry> e = jar.entries(); e.hasMoreElements();) {
      JarEntry entry = e.nextElement();
      String name = entry.getName();
      if (name.endsWith(".so") || name.endsWith(".dylib") || name.endsWith(".jnilib")) {
        line("native-entry", name);
      } else if (name.endsWith(".class")) {
        try (InputStream in = jar.getInputStream(entry)) {
          loadedLibraries(in.readAllBytes(), loaded);
        } catch (IOException | RuntimeException badClass) {
          // Not a class file the scan can read: it names nothing.
        }
      }
    }
    for (String name : loaded) line("loads-library", name);
  }

  private static final byte[] LOAD_LIBRARY = "loadLibrary".getBytes(StandardCharsets.US_ASCII);

  // The string constants a class passes straight to System.loadLibrary or
  // Runtime.loadLibrary: "ldc S" right before the call. Names computed at
  // run time are not seen.
  private static void loadedLibraries(byte[] b, Set<String> out) throws IOException {
    if (indexOf(b, LOAD_LIBRARY) < 0) return;
    DataInputStream in = new DataInputStream(new ByteArrayInputStream(b));
    if (in.readInt() != 0xCAFEBABE) return;
    in.readUnsignedShort();
    in.readUnsignedShort();
    int count = in.readUnsignedShort();
    int[] tag = new int[count];
    int[] first = new int[count];
    int[] second = new int[count];
    String[] utf = new String[count];
    for (int i = 1; i < count; i++) {
      tag[i] = in.readUnsignedByte();
      int t = tag[i];
      if (t == 1) {
        utf[i] = in.readUTF();
      } else if (t == 3 || t == 4) {
        in.readInt();
      } else if (t == 5 || t == 6) {
        in.readLong();
        i++;  // takes two entries
      } else if (t == 7 || t == 8 || t == 16 || t == 19 || t == 20) {
        first[i] = in.readUnsignedShort();
      } else if (t == 9 || t == 10 || t == 11 || t == 12 || t == 17 || t == 18) {
        first[i] = in.readUnsignedShort();
        second[i] = in.readUnsignedShort();
      } else if (t == 15) {
        in.readUnsignedByte();
        first[i] = in.readUnsignedShort();
      } else {
        return;  // a constant this scan does not know: no names
      }
    }
    Set<Integer> calls = new HashSet<>();
    for (int i = 1; i < count; i++) {
      if (tag[i] != 10 || tag[first[i]] != 7 || tag[second[i]] != 12) continue;
      String owner = utf[first[first[i]]];
      String method = utf[first[second[i]]];
      if (("java/lang/System".equals(owner) || "java/lang/Runtime".equals(owner))
          && "loadLibrary".equals(method)) {
        calls.add(i);
      }
    }
    if (calls.isEmpty()) return;
    int codeStart = b.length - in.available();
    for (int p = codeStart; p + 4 < b.length; p++) {
      int constant = -1, call = -1;
      if ((b[p] & 0xff) == 0x12) {  // ldc index8
        constant = b[p + 1] & 0xff;
        call = p + 2;
      } else if ((b[p] & 0xff) == 0x13 && p + 5 < b.length) {  // ldc_w index16
        constant = ((b[p + 1] & 0xff) << 8) | (b[p + 2] & 0xff);
        call = p + 3;
      }
      if (constant <= 0 || constant >= count || tag[constant] != 8) continue;
      int op = b[call] & 0xff;  // invokestatic (System), invokevirtual (Runtime)
      if (op != 0xb8 && op != 0xb6) continue;
      int target = ((b[call + 1] & 0xff) << 8) | (b[call + 2] & 0xff);
      if (calls.contains(target)) out.add(utf[first[constant]]);
    }
  }

  private static int indexOf(byte[] b, byte[] part) {
    outer:
    for (int i = 0; i + part.length <= b.length; i++) {
      for (int j = 0; j < part.length; j++) {
        if (b[i + j] != part[j]) continue outer;
      }
      return i;
    }
    return -1;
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

package com.quvelta.tools;

import java.io.BufferedInputStream;
import java.io.BufferedOutputStream;
import java.io.File;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.file.Files;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.Enumeration;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
import java.util.jar.JarOutputStream;

/**
 * The unpack200 tool of the project's runtimes, over the pack200 implementation of Apache Commons
 * Compress.
 *
 * <pre>
 *   unpack200 [-r] [-q] [-v] PACKED JAR          unpacks PACKED (plain or gzip) into JAR
 *   unpack200 --pack [-g] [-E0..9] PACKED JAR    packs JAR into PACKED (-g: gzip it)
 * </pre>
 *
 * <p>Status 0 when the output was written, 1 otherwise. The output appears under its name only
 * once it is complete: a failed run leaves no JAR (or PACKED) behind, so that a caller checking
 * for the file never takes half a jar for a result.
 */
public final class Unpack200 {
  private Unpack200() {}

  public static void main(String[] args) {
    boolean pack = false;
    boolean removePacked = false;
    boolean quiet = false;
    boolean verbose = false;
    boolean gzip = false;
    int effort = 5;
    List<String> files = new ArrayList<>();
    for (String arg : args) {
      if (arg.equals("--pack")) {
        pack = true;
      } else if (arg.equals("-r") || arg.equals("--remove-pack-file")) {
        removePacked = true;
      } else if (arg.equals("-q") || arg.equals("--quiet")) {
        quiet = true;
      } else if (arg.equals("-v") || arg.equals("--verbose")) {
        verbose = true;
      } else if (arg.equals("-g") || arg.equals("--gzip")) {
        gzip = true;
      } else if (arg.matches("-E[0-9]")) {
        effort = arg.charAt(2) - '0';
      } else if (arg.startsWith("-") && arg.length() > 1) {
        fail("unknown option " + arg);
      } else {
        files.add(arg);
      }
    }
    if (files.size() != 2) {
      fail("usage: unpack200 [-r] [-q] [-v] PACKED JAR | unpack200 --pack [-g] [-E0..9] PACKED JAR");
    }
    File packed = new File(files.get(0));
    File jar = new File(files.get(1));
    try {
      if (pack) {
        pack(jar, packed, gzip, effort, quiet, verbose);
      } else {
        unpack(packed, jar, quiet, verbose);
        if (removePacked && !packed.delete()) fail("cannot remove " + packed);
      }
    } catch (Exception | LinkageError e) {
      fail((pack ? "packing " + jar : "unpacking " + packed) + " failed: " + e);
    }
  }

  private static void unpack(File packed, File jar, boolean quiet, boolean verbose)
      throws Exception {
    File partial = partialFile(jar);
    try (InputStream in = new BufferedInputStream(new FileInputStream(packed))) {
      JarOutputStream out =
          new JarOutputStream(new BufferedOutputStream(new FileOutputStream(partial)));
      org.apache.commons.compress.harmony.unpack200.Archive archive =
          new org.apache.commons.compress.harmony.unpack200.Archive(in, out);
      archive.setQuiet(quiet || !verbose);
      archive.setVerbose(verbose);
      archive.unpack(); // closes both streams
      publish(partial, jar);
    } finally {
      partial.delete();
    }
  }

  // Class files are passed through byte for byte rather than packed into class bands: the packer
  // drops their stack map frames (which every class file since Java 7 needs to pass the verifier)
  // and refuses newer features. Any unpacker restores passed files exactly.
  private static void pack(File jar, File packed, boolean gzip, int effort, boolean quiet,
      boolean verbose) throws Exception {
    File partial = partialFile(packed);
    try (JarFile in = new JarFile(jar, false);
        OutputStream out = new BufferedOutputStream(new FileOutputStream(partial))) {
      org.apache.commons.compress.harmony.pack200.PackingOptions options =
          new org.apache.commons.compress.harmony.pack200.PackingOptions();
      options.setGzip(gzip);
      options.setEffort(effort);
      options.setQuiet(quiet || !verbose);
      options.setVerbose(verbose);
      Set<String> passed = new TreeSet<>();
      for (Enumeration<JarEntry> e = in.entries(); e.hasMoreElements(); ) {
        String name = e.nextElement().getName();
        if (!name.endsWith(".class")) continue;
        int slash = name.indexOf('/');
        // A whole top folder at a time: the packer checks each name against every entry.
        passed.add(slash < 0 ? name : name.substring(0, slash + 1));
      }
      for (String name : passed) options.addPassFile(name);
      new org.apache.commons.compress.harmony.pack200.Archive(in, out, options).pack();
    } catch (Exception | LinkageError e) {
      partial.delete();
      throw e;
    }
    publish(partial, packed);
  }

  private static File partialFile(File target) {
    File parent = target.getAbsoluteFile().getParentFile();
    return new File(parent, "." + target.getName() + ".partial");
  }

  private static void publish(File partial, File target) throws Exception {
    Files.move(partial.toPath(), target.toPath(), StandardCopyOption.REPLACE_EXISTING,
        StandardCopyOption.ATOMIC_MOVE);
  }

  private static void fail(String message) {
    System.err.println("unpack200: " + message);
    System.exit(1);
  }
}

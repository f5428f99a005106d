package com.example;

import java.io.FileInputStream;
import java.net.URL;
import java.net.URLClassLoader;
import java.security.PermissionCollection;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

/**
 * A first stage that reports its class loader on standard output, one "name=value" line each:
 * whether it is a URLClassLoader, its parent and URLs, whether the application's class
 * com.example.Helper is visible, and whether its permissions equal those a plain URLClassLoader
 * over the same URLs gives the same class. With a jar path as its first argument it then
 * installs a SecurityManager (the policy given to the JVM grants its code only reading
 * "user.home") and reports whether it may read that jar (what its loader grants it), the
 * property, and /etc/passwd (nothing grants it).
 */
public final class StageReport {
  private StageReport() {}

  static List<String> permissionsOf(Class<?> c) {
    PermissionCollection perms = c.getProtectionDomain().getPermissions();
    List<String> names = new ArrayList<>();
    for (java.util.Enumeration<java.security.Permission> e = perms.elements(); e.hasMoreElements(); ) {
      names.add(e.nextElement().toString());
    }
    Collections.sort(names);
    names.add("readOnly:" + perms.isReadOnly());
    return names;
  }

  static String attempt(Runnable action) {
    try {
      action.run();
      return "allowed";
    } catch (SecurityException e) {
      return "denied";
    }
  }

  public static void main(String[] args) throws Exception {
    ClassLoader loader = StageReport.class.getClassLoader();
    System.out.println("urlLoader=" + (loader instanceof URLClassLoader));
    System.out.println("parent=" + (loader.getParent() == ClassLoader.getSystemClassLoader().getParent() ? "platform" : "other"));
    URL[] urls = ((URLClassLoader) loader).getURLs();
    System.out.println("urls=" + java.util.Arrays.toString(urls));
    String helper;
    try {
      Class.forName("com.example.Helper", false, loader);
      helper = "visible";
    } catch (ClassNotFoundException e) {
      helper = "hidden";
    }
    System.out.println("helper=" + helper);
    URLClassLoader plain = new URLClassLoader(urls, loader.getParent());
    Class<?> twin = Class.forName(StageReport.class.getName(), false, plain);
    if (args.length > 0) {
      // The loader's own grant is asked for first here, under the manager.
      System.setSecurityManager(new SecurityManager());
      String jar = args[0];
      System.out.println("readJar=" + attempt(() -> {
        try (FileInputStream in = new FileInputStream(jar)) {
          in.read();
        } catch (java.io.IOException e) {
          throw new RuntimeException(e);
        }
      }));
      System.out.println("property=" + attempt(() -> System.getProperty("user.home")));
      System.out.println("passwd=" + attempt(() -> {
        try (FileInputStream in = new FileInputStream("/etc/passwd")) {
          in.read();
        } catch (java.io.IOException e) {
          throw new RuntimeException(e);
        }
      }));
      return;
    }
    List<String> own = permissionsOf(StageReport.class);
    System.out.println("permissions=" + own);
    System.out.println("samePermissions=" + own.equals(permissionsOf(twin)));
  }
}

package com.example;

import java.util.Arrays;

// Reports what the launch gave it: arguments, class path, command, heap limit,
// runtime home, and that a class of the second jar is reachable. A
// non-daemon thread finishes after main has returned, so the report shows
// whether the VM waited for it before it was destroyed.
public class Main {
  public static void main(String[] args) throws Exception {
    System.out.println("args=" + Arrays.toString(args));
    System.out.println("class.path=" + System.getProperty("java.class.path"));
    System.out.println("java.home=" + System.getProperty("java.home"));
    System.out.println("max.heap.mb=" + Runtime.getRuntime().maxMemory() / (1024 * 1024));
    System.out.println("qv.test=" + System.getProperty("qv.test"));
    System.out.println("sun.java.command=" + System.getProperty("sun.java.command"));
    System.out.println("helper=" + Helper.where());
    System.out.flush();
    Thread late = new Thread(() -> {
      try {
        Thread.sleep(200);
      } catch (InterruptedException e) {
        return;
      }
      System.out.println("late thread done");
      System.out.flush();
    });
    late.start();
  }
}

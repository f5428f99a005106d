package com.example;

// Lives in the second jar of the test application's class path.
public class Helper {
  public static String where() {
    return "b.jar";
  }
}

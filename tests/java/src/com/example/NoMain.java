package com.example;

// Has a main, but not the static main(String[]) a launch needs.
public class NoMain {
  public void main(String[] args) {}

  public static void main(String arg) {}
}

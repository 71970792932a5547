// pelluvia-client: shows the school's application from its server in a window of its own.
int main() {
    return 0;
}

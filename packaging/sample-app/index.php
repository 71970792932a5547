<?php
// Start page: shows that the application reached its database, lists the notices kept there
// and adds a new one from the form (posted back to this page).

declare(strict_types=1);
require __DIR__ . '/common.php';

const TITLE = 'Quorlane ERP — notice board';
const MAX_LENGTH = 200;

$db = null;
try {
    $db = dbSettings();
    $pdo = connect($db);
    $serverVersion = (string)$pdo->query('SELECT VERSION()')->fetchColumn();
} catch (Throwable $e) {
    showDatabaseProblem(TITLE, $db, $e);
    exit;
}

$problem = '';
$text = '';
try {
    if ($_SERVER['REQUEST_METHOD'] === 'POST') {
        $text = trim((string)($_POST['body'] ?? ''));
        // One to MAX_LENGTH characters of valid UTF-8 (the /u match fails on broken bytes).
        if (preg_match('/^.{1,' . MAX_LENGTH . '}$/su', $text) !== 1) {
            $problem = 'Please write a notice of 1 to ' . MAX_LENGTH . ' characters.';
        } else {
            $insert = $pdo->prepare('INSERT INTO notices (body) VALUES (?)');
            $insert->execute([$text]);
            // Back to a plain GET, so that reloading the page does not post the notice again.
            header('Location: /', true, 303);
            exit;
        }
    }
    $notices = $pdo->query('SELECT id, body, created_at FROM notices ORDER BY id DESC LIMIT 20')->fetchAll();
} catch (PDOException $e) {
    // 42S02: the table is not there yet, so the setup page has not been run.
    if ($e->getCode() !== '42S02') {
        showDatabaseProblem(TITLE, $db, $e);
        exit;
    }
    pageStart(TITLE);
    echo '<p class="problem">The application is not set up yet. ',
        'Please open the <a href="/install/">setup page</a> first.</p>', "\n";
    pageEnd();
    exit;
}

if ($problem !== '') {
    http_response_code(400);
}
pageStart(TITLE);
echo '<p class="status">Connected to the database "', h($db['name']), '" on ', h($db['host']), ' port ',
    $db['port'], ' as ', h($db['user']), ' (server ', h($serverVersion), ').</p>', "\n";

echo "<h2>Notices</h2>\n";
if (!$notices) {
    echo "<p>No notices yet.</p>\n";
} else {
    echo "<ul>\n";
    foreach ($notices as $notice) {
        echo '<li>', h($notice['body']), '<time>', h((string)$notice['created_at']), "</time></li>\n";
    }
    echo "</ul>\n";
}

echo "<h2>Add a notice</h2>\n";
if ($problem !== '') {
    echo '<p class="problem">', h($problem), "</p>\n";
}
echo '<form method="post" action="/">
<input type="text" name="body" maxlength="', MAX_LENGTH, '" required value="', h($text), '">
<button type="submit">Add</button>
</form>', "\n";
pageEnd();
